/*
 * Pins what the portable key reader accepts, refuses and writes: the base64url text, the file
 * names, the JSON document, the JWK and the file on disk. Most tests walk a table of inputs, each
 * paired with its expected result, through a single loop, so a new rule is a new row. The document
 * tests start from sampleDocument or inline JSON. The parsePortableFile tests write files into a
 * TempDir, because that function takes a path. Tests share no changing state and can run in any
 * order.
 */
#include "portable_key/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "key_test_support.h"

namespace zanto {
namespace {

using keytest::TempDir;

// Whitespace around the text, either alphabet and absent padding are accepted. Padding that is
// present must complete the last group: "YQ==" passes, while "YQ===" and "YWJj=" fail. Whitespace
// between characters is refused.
TEST(Base64Url, DecodesLeniently) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // A lone "Y" carries 6 bits, less than one byte, so it fails, while the empty text is a valid
  // encoding of no bytes.
  const Case cases[] = {
      {"YQ", true, "a"},         {"YQ==", true, "a"},
      {"YQ\n", true, "a"},       {" \tYWI=\r\n", true, "ab"},
      {"YWJj", true, "abc"},     {"", true, ""},
      {"-_8", true, "\xFB\xFF"}, {"+/8=", true, "\xFB\xFF"},
      {"+/8", true, "\xFB\xFF"}, {"Y", false, ""},
      {"Y===", false, ""},       {"YQ===", false, ""},
      {"Y=Q=", false, ""},       {"YQ=a", false, ""},
      {"YWJj=", false, ""},      {"YW Jj", false, ""},
      {"YW\nJj", false, ""},     {"YQ*A", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeB64u(c.in);
    // ASSERT ends the test on a mismatch, so *got is read only when a value exists. PrintToString
    // makes tabs and line ends visible in the message.
    ASSERT_EQ(got.has_value(), c.ok) << ::testing::PrintToString(c.in);
    if (c.ok) {
      EXPECT_EQ(*got, c.out) << ::testing::PrintToString(c.in);
    }
  }
  // The reported position is the input's length: the text ran out there.
  EXPECT_EQ(decodeB64u("Y").error().message, "illegal base64 data at input byte 1");
}

TEST(Base64Url, EncodesWithoutPadding) {
  // FB FF is 11111011 11111111, cut into 62, 63 and, with two zero bits added, 60: "-", "_" and
  // "8".
  EXPECT_EQ(encodeB64u("\xFB\xFF"), "-_8");
  EXPECT_EQ(encodeB64u(""), "");
  EXPECT_EQ(encodeB64u("a"), "YQ");
  EXPECT_EQ(encodeB64u("ab"), "YWI");
  EXPECT_EQ(encodeB64u("abc"), "YWJj");
  // Every byte value survives the round trip, at every length modulo 3.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The first three lengths leave 1, 2 and 0 bytes in the last group; 256 is needed to bring in
  // the byte 0xFF.
  for (std::size_t n : {253u, 254u, 255u, 256u}) {
    auto back = decodeB64u(encodeB64u(all.substr(0, n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

// The current form needs an owner that begins with a letter or digit, then six digits and
// ".zanto"; the legacy ".ztkey" form takes no owner. Letter case counts in the marker and in the
// extension.
TEST(KeyFilename, CurrentAndLegacyForms) {
  // The longest owner accepted: one more character is refused.
  const std::string owner81(81, 'a');
  struct Case {
    std::string name;
    bool safe;
  };
  // The row ending in a line feed catches a matcher whose end anchor also fits before a final
  // newline.
  const Case cases[] = {
      {"Team-North-ZANTO-K-123456.zanto", true},
      {"a-ZANTO-K-000000.zanto", true},
      {"9.x_y-ZANTO-K-123456.zanto", true},
      {owner81 + "-ZANTO-K-123456.zanto", true},
      {owner81 + "a-ZANTO-K-123456.zanto", false},
      {".owner-ZANTO-K-123456.zanto", false},
      {"-owner-ZANTO-K-123456.zanto", false},
      {"_owner-ZANTO-K-123456.zanto", false},
      {"owner-ZANTO-K-123456.ZANTO", false},
      {"owner-zanto-k-123456.zanto", false},
      {"owner-ZANTO-K-12345.zanto", false},
      {"owner-ZANTO-K-1234567.zanto", false},
      {"own er-ZANTO-K-123456.zanto", false},
      {"owner\xC3\xA9-ZANTO-K-123456.zanto", false},
      {"ZANTO-K-123456.zanto", false},
      {"ZANTO-K-123456.ztkey", true},
      {"ZANTO-K-123456.ZTKEY", false},
      {"x-ZANTO-K-123456.ztkey", false},
      {"ZANTO-K-123456.ztkey.bak", false},
      {"owner-ZANTO-K-123456.zanto\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeKeyFilename(c.name), c.safe) << c.name;
}

// In the current form the uid must end the stem and follow a dash, so "K-123456" matches but
// "NTO-K-123456" does not. A match therefore does not prove that the uid is complete. The legacy
// stem must equal the uid entirely.
TEST(KeyFilename, MatchesItsUID) {
  struct Case {
    std::string name, uid;
    bool match;
  };
  const Case cases[] = {
      {"Team-North-ZANTO-K-123456.zanto", "ZANTO-K-123456", true},
      {"Team-North-ZANTO-K-123456.zanto", "ZANTO-K-123457", false},
      {"Team-North-ZANTO-K-123456.zanto", "North-ZANTO-K-123456", true},
      {"Team-North-ZANTO-K-123456.zanto", "K-123456", true},
      {"Team-North-ZANTO-K-123456.zanto", "NTO-K-123456", false},
      {"Team-North-ZANTO-K-123456.zanto", "Team-North-ZANTO-K-123456", false},
      {".Team-ZANTO-K-123456.zanto", "ZANTO-K-123456", false},
      {"ZANTO-K-123456.ztkey", "ZANTO-K-123456", true},
      {"ZANTO-K-123456.ztkey", "ZANTO-K-12345", false},
      {"ZANTO-K-123456.ztkey", "K-123456", false},
      {"ZANTO-K-123456.zanto", "ZANTO-K-123456", false},
      {"owner-ZANTO-K-123456.ztkey", "ZANTO-K-123456", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyFilenameMatchesUID(c.name, c.uid), c.match) << c.name << " / " << c.uid;
}

// The hint is the text before the last "-ZANTO-K-", with dashes turned into spaces and the ends
// trimmed. A leading dash, which safeKeyFilename refuses, still yields a hint, so a hint says
// nothing about the name being acceptable.
TEST(KeyFilename, OwnerHint) {
  struct Case {
    std::string name, hint;
  };
  const Case cases[] = {
      {"Team-North-ZANTO-K-123456.zanto", "Team North"},
      {"a.b_c-ZANTO-K-123456.zanto", "a.b_c"},
      {"Team--ZANTO-K-123456.zanto", "Team"},
      {"-Team-ZANTO-K-123456.zanto", "Team"},
      {"ZANTO-K-123456.ztkey", ""},
      {"A-ZANTO-K-1-ZANTO-K-2.zanto", "A ZANTO K 1"},
      {"no marker.zanto", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerHintFromFilename(c.name), c.hint) << c.name;
}

// The values are plain words, not encoded bytes: writing and reading the document must carry them
// through without decoding them.
portablePayload sampleDocument() {
  portablePayload p = portableTemplate();
  p.KeyUID = "ZANTO-K-123456";
  p.PublicKeySPKI = "PUB";
  p.Crypto.Salt = "SALT";
  p.Crypto.IV = "IV";
  p.EncryptedPrivateJWK = "SEALED";
  return p;
}

TEST(PortableDocument, TemplateHoldsTheFixedValues) {
  const portablePayload& t = portableTemplate();
  EXPECT_EQ(t.Format, "ZANTO-ZTKEY");
  EXPECT_EQ(t.Version, 1);
  EXPECT_EQ(t.KeyType, "portable-p256");
  EXPECT_EQ(t.Crypto.Curve, "P-256");
  EXPECT_EQ(t.Crypto.Signature, "ECDSA-SHA-256-P1363");
  EXPECT_EQ(t.Crypto.Cipher, "AES-256-GCM");
  EXPECT_EQ(t.Crypto.KDF, "PBKDF2-SHA-256");
  EXPECT_EQ(t.Crypto.Iterations, 310000);
  EXPECT_EQ(t.Crypto.AAD, "ZANTO-ZTKEY-V1");
  // The per-key members start empty, so a document left incomplete shows it instead of holding a
  // plausible value.
  EXPECT_TRUE(t.KeyUID.empty() && t.PublicKeySPKI.empty() && t.Crypto.Salt.empty() &&
              t.Crypto.IV.empty() && t.EncryptedPrivateJWK.empty());
}

// Compared byte for byte: member order, two-space indent and the absence of a final newline all
// count, though a JSON reader would ignore them.
TEST(PortableDocument, WrittenInTheAgentsLayout) {
  EXPECT_EQ(encodePortableDocument(sampleDocument()),
            "{\n"
            "  \"format\": \"ZANTO-ZTKEY\",\n"
            "  \"version\": 1,\n"
            "  \"key_uid\": \"ZANTO-K-123456\",\n"
            "  \"key_type\": \"portable-p256\",\n"
            "  \"public_key_spki\": \"PUB\",\n"
            "  \"crypto\": {\n"
            "    \"curve\": \"P-256\",\n"
            "    \"signature\": \"ECDSA-SHA-256-P1363\",\n"
            "    \"cipher\": \"AES-256-GCM\",\n"
            "    \"kdf\": \"PBKDF2-SHA-256\",\n"
            "    \"iterations\": 310000,\n"
            "    \"salt\": \"SALT\",\n"
            "    \"iv\": \"IV\",\n"
            "    \"aad\": \"ZANTO-ZTKEY-V1\"\n"
            "  },\n"
            "  \"encrypted_private_jwk\": \"SEALED\"\n"
            "}");
}

TEST(PortableDocument, RoundTrips) {
  const portablePayload p = sampleDocument();
  auto back = decodePortablePayload(encodePortableDocument(p));
  ASSERT_TRUE(back);
  // Equality is judged on the toJson form, so only members that toJson writes are compared.
  EXPECT_EQ(toJson(*back), toJson(p));
}

// Member names ignore case, unknown members are skipped and the last duplicate wins, except that
// null leaves the earlier value: "A" then null stays "A". A bare null document gives an empty
// payload.
TEST(PortableDocument, ReadingRules) {
  struct Case {
    std::string json;
    bool ok;
    // Rows that omit these expect empty and 0: decoding starts from a blank payload, not from the
    // template and its 310000 iterations.
    std::string uid = {};
    std::int64_t iterations = 0;
  };
  // Integers are judged by their spelling: 1.0, 1e0 and 3.1e5 are whole numbers yet refused.
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer.
  const Case cases[] = {
      {R"({"key_uid":"A"})", true, "A"},
      {" \n\t{\"key_uid\":\"A\"}\r\n ", true, "A"},
      {R"({"Key_UID":"A"})", true, "A"},
      {R"({"KEY_UID":"A","key_uid":"B"})", true, "B"},
      {R"({"key_uid":"B","KEY_UID":"A"})", true, "A"},
      {R"({"key_uid":"A","KEY_UID":null})", true, "A"},
      {R"({"key_uid":null})", true, ""},
      {R"({"extra":[1,{"x":2}],"key_uid":"A"})", true, "A"},
      {R"({"crypto":{"ITERATIONS":310000}})", true, "", 310000},
      {R"({"crypto":null,"key_uid":"A"})", true, "A"},
      {R"({"version":-1})", true},
      {"null", true},
      {R"({"key_uid":5})", false},
      {R"({"version":"1"})", false},
      {R"({"version":1.0})", false},
      {R"({"version":1e0})", false},
      {R"({"version":18446744073709551615})", false},
      {R"({"version":true})", false},
      {R"({"crypto":{"iterations":310000.5}})", false},
      {R"({"crypto":{"iterations":3.1e5}})", false},
      {R"({"crypto":{"salt":16}})", false},
      {R"({"crypto":[]})", false},
      {R"({"crypto":"x"})", false},
      {"[]", false},
      {"\"text\"", false},
      {"{} {}", false},
      {"{}x", false},
      {"{", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    auto got = decodePortablePayload(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got->KeyUID, c.uid) << c.json;
      EXPECT_EQ(got->Crypto.Iterations, c.iterations) << c.json;
    } else {
      // Broken syntax and wrong member types share one message, so callers cannot tell them apart
      // by it.
      EXPECT_EQ(got.error().message, "key content is not JSON") << c.json;
    }
  }
  // The decoder only carries the number; parsePortableFile is what refuses an unsupported version.
  auto negative = decodePortablePayload(R"({"version":-1})");
  EXPECT_EQ(negative->Version, -1);
}

TEST(PortableDocument, JwkCompactInMemberOrder) {
  // 32 bytes are 256 bits, which take 43 characters without padding.
  const std::string x(43, 'x'), y(43, 'y'), d(43, 'd');
  const std::string text = encodeJwkPrivate({"EC", "P-256", x, y, d});
  EXPECT_EQ(text, R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(","d":")" + d +
                      R"("})");
  // Three values of 43 characters make 129, and the names, punctuation and fixed values add 47.
  EXPECT_EQ(text.size(), 176u);
  auto back = decodeJwkPrivate(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->D, d);
  EXPECT_EQ(encodeJwkPrivate({"E\"C", "\\", "\n", "", ""}),
            R"({"kty":"E\"C","crv":"\\","x":"\u000a","y":"","d":""})");
}

// Pads with spaces after the closing brace, which JSON allows, so only the size changes and not
// the meaning.
std::string minimalDocument(std::string_view members, std::size_t size) {
  std::string doc = "{" + std::string(members) + "}";
  // The larger size is taken because resize would otherwise cut a document longer than the target.
  doc.resize(std::max(size, doc.size()), ' ');
  return doc;
}

// Both bounds are inclusive, 100 and 262144 bytes. The size is judged first, then the JSON, then
// format, version and key_uid, so each row must pass the earlier stages to reach its message.
TEST(ParsePortableFile, SizeBoundsAndMessages) {
  TempDir dir;
  // With its braces this is 58 bytes, so the smallest accepted file carries 42 spaces of padding.
  const std::string good = R"("format":"ZANTO-ZTKEY","version":1,"key_uid":"ZANTO-K-1")";
  struct Case {
    std::string content;
    std::string error;
  };
  // Member names ignore case but the format value does not: "FORMAT" is read, "zanto-ztkey" is
  // refused.
  const Case cases[] = {
      {minimalDocument(good, 99), "invalid ZANTO key size"},
      {minimalDocument(good, 100), ""},
      {minimalDocument(good, 262144), ""},
      {minimalDocument(good, 262145), "invalid ZANTO key size"},
      {"", "invalid ZANTO key size"},
      {"[" + std::string(120, ' ') + "]", "key content is not JSON"},
      {minimalDocument(good, 100) + "trailing", "key content is not JSON"},
      {"null" + std::string(120, ' '), "unsupported ZANTO key"},
      {minimalDocument(R"("format":"zanto-ztkey","version":1,"key_uid":"K")", 100),
       "unsupported ZANTO key"},
      {minimalDocument(R"("format":"ZANTO-ZTKEY","version":2,"key_uid":"K")", 100),
       "unsupported ZANTO key"},
      {minimalDocument(R"("format":"ZANTO-ZTKEY","version":1,"key_uid":"")", 100),
       "unsupported ZANTO key"},
      {minimalDocument(R"("format":"ZANTO-ZTKEY","version":1)", 100), "unsupported ZANTO key"},
      {minimalDocument(R"("format":"ZANTO-ZTKEY","version":1.0,"key_uid":"K")", 100),
       "key content is not JSON"},
      {minimalDocument(R"("FORMAT":"ZANTO-ZTKEY","Version":1,"Key_UID":"K")", 100), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.write("case" + std::to_string(n++), c.content);
    auto got = parsePortableFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message << " for size " << c.content.size();
      // raw keeps the file's exact bytes, padding included.
      EXPECT_EQ(got->raw, c.content);
    } else {
      ASSERT_FALSE(got) << "size " << c.content.size();
      EXPECT_EQ(got.error().message, c.error) << "size " << c.content.size();
    }
  }
}

TEST(ParsePortableFile, SystemErrorsPassUnchanged) {
  TempDir dir;
  const std::string missing = dir.path() + "/absent.zanto";
  auto got = parsePortableFile(missing);
  ASSERT_FALSE(got);
  // The failed call and the path stay in the text, with no key message put in their place.
  EXPECT_EQ(got.error().message, "stat " + missing + ": no such file or directory");
}

TEST(ParsePortableFile, ChecksTheSizeBeforeReading) {
  // A FIFO has size 0: read, it would block; the size check refuses it first.
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe.zanto";
  // Nothing opens the write end, so a reader that skipped the size check would show up as a
  // hanging test, not as a failed expectation.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = parsePortableFile(fifo);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid ZANTO key size");
}

}  // namespace
}  // namespace zanto
