#include "inventory/secure_store.h"

#include <gtest/gtest.h>

#include "macsim_agent.h"
#include "platform/macos/keychain.h"
#include "support/mac_ports.h"
#include "support/macsim_env.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

using nlohmann::json;

// The simulated Mac's Keychain, with each tool run killed after 300 ms, in
// place for the life of the object.
class QuickKeychain {
 public:
  QuickKeychain() : keychain_(macsim_agent::layout(), std::chrono::milliseconds(300)) {
    platform::Ports ports = testing::macPorts();
    ports.secrets = &keychain_;
    platform::installPorts(ports);
  }
  ~QuickKeychain() { platform::installPorts(testing::macPorts()); }
  QuickKeychain(const QuickKeychain&) = delete;
  QuickKeychain& operator=(const QuickKeychain&) = delete;

 private:
  platform::macos::Keychain keychain_;
};

TEST(StdBase64, EncodesWithPadding) {
  struct Case {
    std::string bytes, text;
  };
  // One, two and three bytes need two, one and no padding characters. The bytes 00 FF FE split
  // into the 6-bit values 0, 15, 63 and 62, which gives "AP/+" and so covers both symbols of the
  // alphabet. That string needs an explicit length because it starts with a zero byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string(32, '\x07'), "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStdBase64(c.bytes), c.text);
    auto back = decodeStdBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(StdBase64, DecodingIsStrictExceptForLineBreaks) {
  struct Case {
    std::string text;
    // Optional, so that an expected error cannot be confused with an expected empty result.
    std::optional<std::string> bytes;  // nothing: an error
  };
  // Line breaks may fall anywhere between characters, but a plain space is an error. "Zm9vYg"
  // would be "foob" with its padding; without it the decoder must refuse rather than fill in.
  const Case cases[] = {
      {"Zm9v\r\nYg==\n", "foob"},
      {"Zm9vYg", std::nullopt},  // padding required
      {"Zm9vY", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // nothing after the padding
      {"=Zg=", std::nullopt},
      {"Zm9v Yg==", std::nullopt},
      {"_-8=", std::nullopt},  // the URL alphabet is not this one
      {"AP/+", std::string("\x00\xff\xfe", 3)},
  };
  for (const auto& c : cases) {
    auto got = decodeStdBase64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got) << c.text;
      // Only the start of the message is compared here; later tests pin the offset itself.
      EXPECT_EQ(got.error().message.rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
}

TEST(TrustRecordName, HashOfOriginBarAndUID) {
  // Fixed digests pin the naming scheme. If the computation changed, records already in a keychain
  // could no longer be found under their names.
  EXPECT_EQ(trustRecordName("https://zanto.example", "ZK-1"),
            "3374bdb34493cf91b7cbb0a90705f4dd4f09e880a333bbf3206d13176b6ce8f2");
  EXPECT_EQ(trustRecordName("", ""),
            "cbe5cfdf7c2118a9c3d78ef1d684f3afa089201352886449a06a6511cfef74a7");
  EXPECT_EQ(trustRecordName("https://zanto.example/é", "K"),
            "7fd9b3bca3ea391a66bfec981c8ef1efc384ff3f4eb44d86a9a5a5f279396055");
  // Over the canonical spelling: the same origin written another way is the
  // same record.
  for (const char* spelling :
       {"https://ZANTO.example", "https://zanto.example:443/", " HTTPS://Zanto.Example "})
    EXPECT_EQ(trustRecordName(spelling, "ZK-1"), trustRecordName("https://zanto.example", "ZK-1"))
        << spelling;
  // The as-written variant skips canonicalisation, so upper-case letters in the origin lead to a
  // different name.
  EXPECT_NE(trustRecordNameAsWritten("https://ZANTO.example", "ZK-1"),
            trustRecordName("https://ZANTO.example", "ZK-1"));
}

class SecureStore : public testing::MacsimEnv {
 protected:
  static std::string current(const std::string& name) { return "veltra.zanto.sorvane." + name; }
  static std::string legacy(const std::string& name) { return "veltra.zanto.vostrel." + name; }

  // Bypasses secureStorePut, so a test can also plant text that is not valid base64.
  void seed(const std::string& service, const std::string& account, const std::string& password) {
    ASSERT_EQ(macsim({"keychain-set", service, account, password}).status, 0);
  }
  // A failing tool run means that there is no such item. Trimming the output loses nothing, since
  // base64 text has no blanks at its ends.
  std::optional<std::string> item(const std::string& service, const std::string& account) {
    Run r = macsim({"keychain-get", service, account});
    if (r.status != 0) return std::nullopt;
    return std::string(trimSpace(r.output));
  }
  // Whether any tool run had the text somewhere in its arguments.
  bool onAnArgumentList(const std::string& text) {
    // Searches for a substring in each argument, so a secret embedded in a longer argument is
    // found too.
    for (const auto& c : calls())
      for (const auto& a : c)
        if (a.get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(SecureStore, PutWritesTheCurrentItemThroughStandardInputOnly) {
  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  const std::string bytes("\x00\x01secret\xff-\"\\ \n", 13);
  const std::string b64 = encodeStdBase64(bytes);
  ASSERT_TRUE(secureStorePut("rec-1", bytes));
  EXPECT_EQ(item(current("rec-1"), "ZANTO-Sorvane"), b64);

  // Replacing keeps one item.
  ASSERT_TRUE(secureStorePut("rec-1", "second"));
  EXPECT_EQ(item(current("rec-1"), "ZANTO-Sorvane"), encodeStdBase64("second"));
  // The second put must update the item in place rather than add another beside it.
  EXPECT_EQ(keychainItems().size(), 1u);

  auto got = secureStoreGet("rec-1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->bytes, "second");

  auto writes = callsOf("security");
  // Two writes and one read. The checks made through item() do not count as runs of the tool.
  ASSERT_EQ(writes.size(), 3u);
  // With "-i" the tool reads its commands from standard input, so the value does not show up in
  // the process list, where arguments can be seen.
  EXPECT_EQ(writes[0], json::parse(R"(["security","-i"])"));
  EXPECT_EQ(writes[1], json::parse(R"(["security","-i"])"));
  EXPECT_FALSE(onAnArgumentList(b64));
  EXPECT_FALSE(onAnArgumentList(encodeStdBase64("second")));
  EXPECT_FALSE(onAnArgumentList("secret"));
}

TEST_F(SecureStore, InvalidDataIsRefusedBeforeTheToolRuns) {
  seed(current("keep"), "ZANTO-Sorvane", encodeStdBase64("old"));
  struct Case {
    std::string name, bytes;
  };
  // An empty name and empty bytes are refused as well as names with control characters. The last
  // name has an explicit length to keep its trailing zero byte.
  const Case cases[] = {
      {"", "bytes"},
      {"keep", ""},
      // A line break would end the command line and run the rest as a command.
      {"keep\ndelete-generic-password -a ZANTO-Sorvane -s veltra.zanto.sorvane.keep", "x"},
      {"keep\r", "x"},
      {std::string("keep\0", 5), "x"},
  };
  for (const auto& c : cases) {
    auto r = secureStorePut(c.name, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid secure-store data");
  }
  // No run at all: the check comes before the tool is started, so the seeded item cannot have been
  // touched.
  EXPECT_TRUE(callsOf("security").empty());
  EXPECT_EQ(item(current("keep"), "ZANTO-Sorvane"), encodeStdBase64("old"));
}

TEST_F(SecureStore, QuotesAndBackslashesInANameStayInOneWord) {
  // The name becomes part of a command line that the tool splits into words. Without escaping, the
  // double quote would end the word early and "-w x" could be read as an option.
  const std::string name = "we\"ird \\ name' -w x";
  ASSERT_TRUE(secureStorePut(name, "v"));
  EXPECT_EQ(item(current(name), "ZANTO-Sorvane"), encodeStdBase64("v"));
  EXPECT_EQ(keychainItems().size(), 1u);
}

TEST_F(SecureStore, AFailedWriteReportsTheToolsWords) {
  setFault("keychain-locked");
  auto r = secureStorePut("rec", "bytes");
  ASSERT_FALSE(r);
  // The tool's own explanation must reach the caller, not just the fact that it failed.
  EXPECT_NE(r.error().message.find("User interaction is not allowed."), std::string::npos)
      << r.error().message;
  // The message equals its trimmed form, so the line break that ends the tool's output has been
  // removed.
  EXPECT_EQ(r.error().message, std::string(trimSpace(r.error().message)));
}

TEST_F(SecureStore, AHangingToolIsKilledAtItsTimeOut) {
  const QuickKeychain quick;
  // The switch reaches the commands that "security -i" reads from its input
  // as well as those given as arguments.
  for (const char* hang : {"add-generic-password", "all"}) {
    setFault("security-hang", hang);
    auto put = secureStorePut("rec", "bytes");
    ASSERT_FALSE(put) << hang;
    EXPECT_EQ(put.error().message, "operation timed out") << hang;
  }
  setFault("security-hang", "find-generic-password");
  seed(current("rec"), "ZANTO-Sorvane", encodeStdBase64("x"));
  auto read = secureStoreGet("rec");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error(ErrorKind::Unavailable, "operation timed out"));
  setFault("security-fail", "add-generic-password");
  setFault("security-fail-text", "write refused");
  auto refused = secureStorePut("rec", "bytes");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("write refused"), std::string::npos);
}

TEST_F(SecureStore, LegacyItemIsCopiedForwardAndKept) {
  seed(legacy("rec"), "ZANTO-Vostrel", encodeStdBase64("from vostrel"));
  auto got = secureStoreGet("rec");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->bytes, "from vostrel");
  // The read itself wrote this copy, so the next lookup can succeed on the current name alone.
  EXPECT_EQ(item(current("rec"), "ZANTO-Sorvane"), encodeStdBase64("from vostrel"));
  EXPECT_EQ(item(legacy("rec"), "ZANTO-Vostrel"), encodeStdBase64("from vostrel"));
  // The copy must go through standard input just as a direct put does.
  EXPECT_FALSE(onAnArgumentList(encodeStdBase64("from vostrel")));
}

TEST_F(SecureStore, CurrentItemWinsAndALegacyItemIsNotConsulted) {
  seed(current("rec"), "ZANTO-Sorvane", encodeStdBase64("current"));
  seed(legacy("rec"), "ZANTO-Vostrel", encodeStdBase64("legacy"));
  // Forgets earlier runs, so that the count below covers only the lookup.
  clearCalls();
  auto got = secureStoreGet("rec");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "current");
  // A single run means neither a legacy lookup nor a write took place once the current item was
  // found.
  EXPECT_EQ(callsOf("security").size(), 1u);
}

TEST_F(SecureStore, UndecodableCurrentItemIsAnErrorWithoutLegacyLookup) {
  seed(current("rec"), "ZANTO-Sorvane", "not base64!");
  seed(legacy("rec"), "ZANTO-Vostrel", encodeStdBase64("legacy"));
  clearCalls();
  auto got = secureStoreGet("rec");
  ASSERT_FALSE(got);
  // Offsets count from zero: "n", "o" and "t" are valid characters, and the space after them is at
  // byte 3.
  EXPECT_EQ(got.error().message, "illegal base64 data at input byte 3");
  // A damaged current item must not fall back to the legacy value, which could be out of date; the
  // caller gets the error instead.
  EXPECT_EQ(callsOf("security").size(), 1u);
}

TEST_F(SecureStore, UndecodableLegacyItemIsAnErrorAndNotCopied) {
  seed(legacy("rec"), "ZANTO-Vostrel", "%%%%");
  auto got = secureStoreGet("rec");
  ASSERT_FALSE(got);
  // Decoding comes before copying, so bad text is never carried over to the current name.
  EXPECT_FALSE(item(current("rec"), "ZANTO-Sorvane"));
}

TEST_F(SecureStore, OnlyAStoreThatLookedAndFoundNothingReadsAsNotFound) {
  auto missing = secureStoreGet("none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(callsOf("security").size(), 2u);  // current, then legacy

  // A store that cannot answer says nothing of the item, current or legacy:
  // a caller that took it for absent would replace the secret it holds.
  const QuickKeychain quick;
  seed(current("rec"), "ZANTO-Sorvane", encodeStdBase64("x"));
  seed(legacy("old"), "ZANTO-Vostrel", encodeStdBase64("y"));
  struct Case {
    const char* fault;
    const char* value;
    const char* words;
  } const cases[] = {
      {"keychain-locked", "1", "User interaction is not allowed."},
      {"security-fail", "find-generic-password", "security: simulated failure"},
      {"security-hang", "find-generic-password", "operation timed out"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"rec", "old", "none"}) {
      SCOPED_TRACE(std::string(c.fault) + " " + name);
      setFault(c.fault, c.value);
      auto read = secureStoreGet(name);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, ErrorKind::Unavailable);
      EXPECT_NE(read.error().message.find(c.words), std::string::npos) << read.error().message;
      clearFaults();
    }
  }
  // Only the current item was read again: nothing was copied or replaced.
  EXPECT_EQ(item(current("rec"), "ZANTO-Sorvane"), encodeStdBase64("x"));
  EXPECT_FALSE(item(current("old"), "ZANTO-Sorvane"));
}

TEST_F(SecureStore, DeleteRemovesBothNamingsAndToleratesAbsence) {
  seed(current("rec"), "ZANTO-Sorvane", encodeStdBase64("a"));
  seed(legacy("rec"), "ZANTO-Vostrel", encodeStdBase64("b"));
  seed(current("other"), "ZANTO-Sorvane", encodeStdBase64("c"));
  secureStoreDelete("rec");
  EXPECT_FALSE(item(current("rec"), "ZANTO-Sorvane"));
  EXPECT_FALSE(item(legacy("rec"), "ZANTO-Vostrel"));
  EXPECT_TRUE(item(current("other"), "ZANTO-Sorvane"));
  // There is no result to check; deleting something absent simply has to return normally.
  secureStoreDelete("never-stored");
  auto again = secureStoreGet("rec");
  // The read tries both names, so a legacy item left behind would be found and copied back here.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->found);
}

// The trust records over the store's stand-in.
class Trust : public testing::MemoryEnv {
 protected:
  static std::string current(const std::string& name) { return "veltra.zanto.sorvane." + name; }
  static std::string legacy(const std::string& name) { return "veltra.zanto.vostrel." + name; }

  const std::string key32 = std::string(32, 'k');
  void seed(const std::string& service, const std::string& account, const std::string& value) {
    secrets().seed(service, account, value);
  }
  std::optional<std::string> item(const std::string& service, const std::string& account) {
    return secrets().value(service, account);
  }
  // Under the origin as written, as this or an earlier version stored it.
  void store(const std::string& origin, const std::string& bytes, const std::string& uid = "ZK-1") {
    seed(current(trustRecordNameAsWritten(origin, uid)), "ZANTO-Sorvane", encodeStdBase64(bytes));
  }
  bool recorded(const std::string& origin, const std::string& uid = "ZK-1") {
    return item(current(trustRecordNameAsWritten(origin, uid)), "ZANTO-Sorvane").has_value();
  }
  void TearDown() override {
    setFormerOriginSpellings({});
    MemoryEnv::TearDown();
  }
};

TEST_F(Trust, OriginVariantsFindTheRecordAndCopyItToTheBaseOrigin) {
  struct Case {
    const char* name;
    std::string storedUnder, askedWith;
    bool copiedToBase;
  };
  const Case cases[] = {
      {"trailing slash stored", "https://z.example/", "https://z.example", true},
      {"blanks around the asked origin", "https://z.example", "  https://z.example \t", false},
      {"base asked with a slash", "https://z.example", "https://z.example/", false},
      {"stored as given, with two slashes", "https://z.example//", "https://z.example//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.storedUnder, key32);
    auto got = trustedUnlock(c.askedWith, "ZK-1");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->bytes, key32);
    EXPECT_TRUE(recorded("https://z.example"));
    EXPECT_TRUE(recorded(c.storedUnder));  // the old record stays
    secrets().clear();
  }
}

TEST_F(Trust, RemovalTakesEveryNameTheLookupWouldFind) {
  // A paired origin with a trailing "/": the lookup copies the record to the
  // name without it, so removing only the exact name would leave it trusted.
  for (const std::string origin :
       {"https://z.example/", " https://z.example", "https://z.example"}) {
    SCOPED_TRACE(origin);
    store(origin, key32);
    store("https://z.example/", key32, "ZK-2");  // another key stays trusted
    auto found = trustedUnlock(origin, "ZK-1");
    ASSERT_TRUE(found);
    // The lookup before the removal matters: it creates the copy under the base origin that
    // removeTrust must also take away.
    ASSERT_TRUE(found->found);
    removeTrust(origin, "ZK-1");
    auto gone = trustedUnlock(origin, "ZK-1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->found);
    for (const auto& variant : {"https://z.example", "https://z.example/", " https://z.example"})
      EXPECT_FALSE(recorded(variant)) << variant;
    // Removal is tied to one key UID; the same origin's record for another key has to survive.
    EXPECT_TRUE(recorded("https://z.example/", "ZK-2"));
  }
}

TEST_F(Trust, OnlyThirtyTwoBytesCountAsTrust) {
  store("https://z.example", std::string(16, 'x'));
  auto shortOne = trustedUnlock("https://z.example", "ZK-1");
  ASSERT_TRUE(shortOne);
  // A record of the wrong length is passed over without an error, as though it were absent.
  EXPECT_FALSE(shortOne->found);

  // The next candidate's 32 bytes are then taken.
  store("https://z.example/", key32);
  // The base name still holds 16 bytes, so the lookup goes on to the name with a trailing slash.
  auto next = trustedUnlock("https://z.example", "ZK-1");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->found);
  EXPECT_EQ(next->bytes, key32);
  // The copy replaces the 16-byte record under the base origin.
  EXPECT_EQ(item(current(trustRecordName("https://z.example", "ZK-1")), "ZANTO-Sorvane"),
            encodeStdBase64(key32));
}

TEST_F(Trust, TrustIsPerOriginAndKey) {
  store("https://z.example", key32);
  // Changes the origin alone, then the key alone, then leaves the origin empty. None of these may
  // reach the stored record.
  for (auto [origin, uid] : std::vector<std::pair<std::string, std::string>>{
           {"https://other.example", "ZK-1"}, {"https://z.example", "ZK-2"}, {"", "ZK-1"}}) {
    auto got = trustedUnlock(origin, uid);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found) << origin << " " << uid;
  }
}

TEST_F(Trust, CandidatesAreTriedInOrderOnce) {
  secrets().clearCalls();
  auto none = trustedUnlock("https://z.example", "ZK-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // Base, then base with "/": each a current and a legacy lookup.
  auto finds = secrets().readServices();
  ASSERT_EQ(finds.size(), 4u);
  EXPECT_EQ(finds[0], current(trustRecordName("https://z.example", "ZK-1")));
  EXPECT_EQ(finds[1], legacy(trustRecordName("https://z.example", "ZK-1")));
  EXPECT_EQ(finds[2], current(trustRecordNameAsWritten("https://z.example/", "ZK-1")));

  secrets().clearCalls();
  ASSERT_TRUE(trustedUnlock("", "ZK-1"));
  EXPECT_EQ(secrets().readServices().size(), 2u);  // the empty base only
}

// An earlier version named records after the origin as the user or the
// server wrote it: such a spelling, once known, is tried, and what it holds
// is kept from then on under the canonical name.
TEST_F(Trust, RecordsUnderAFormerSpellingAreFoundCopiedAndRemoved) {
  store("https://Z.example:443", key32);
  auto unknown = trustedUnlock("https://z.example", "ZK-1");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->found) << "a spelling nobody recorded is not guessed";

  setFormerOriginSpellings({"https://Other.example", "https://Z.example:443"});
  auto found = trustedUnlock("https://z.example", "ZK-1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_TRUE(recorded("https://z.example"));
  EXPECT_TRUE(recorded("https://Z.example:443"));
  secrets().clearCalls();
  ASSERT_TRUE(trustedUnlock("https://z.example", "ZK-1")->found);
  EXPECT_EQ(secrets().readServices().size(), 1u) << "the canonical name first";

  removeTrust("https://z.example", "ZK-1");
  EXPECT_FALSE(recorded("https://z.example"));
  EXPECT_FALSE(recorded("https://Z.example:443")) << "untrusted must not come back";
  EXPECT_FALSE(trustedUnlock("https://z.example", "ZK-1")->found);
}

TEST_F(Trust, AnUndecodableRecordEndsTheLookupWithItsError) {
  // The base name is tried first even though the lookup below asks with a slash, so this bad
  // record is met before the good one.
  seed(current(trustRecordName("https://z.example", "ZK-1")), "ZANTO-Sorvane", "***");
  store("https://z.example/", key32);
  auto got = trustedUnlock("https://z.example/", "ZK-1");
  ASSERT_FALSE(got);
  // "*" is outside the alphabet, so decoding stops at byte 0. The error is returned and the usable
  // record under the next name is not consulted.
  EXPECT_EQ(got.error().message, "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace zanto
