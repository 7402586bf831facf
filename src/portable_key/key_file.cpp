/*
 * Turns key documents into text and back, loads them from disk and judges their file names. A file
 * passes a size test, then the JSON decoder, then a check of format, version and UID;
 * cryptographic parameters are left to the functions that unlock the key. The private JWK inside
 * the document has its own encoder and decoder, which take care to wipe copies of the scalar. Byte
 * values travel as base64url through encodeB64u and decodeB64u.
 */
#include "portable_key/key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <regex>

#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "core/util.h"

namespace zanto {
namespace {

// Stands for bad syntax and for members of the wrong type alike, so callers cannot tell the two
// apart.
constexpr std::string_view kNotJSON = "key content is not JSON";

// Compiled once at start-up, read-only afterwards.
const std::regex kCurrentName(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,80}-ZANTO-K-[0-9]{6}\.zanto$)");
// The older form has no owner part, as in "ZANTO-K-000123.ztkey".
const std::regex kLegacyName(R"(^ZANTO-K-[0-9]{6}\.ztkey$)");

// The owner part is 1 to 81 characters long and must start with a letter or digit. regex_match
// needs the whole name to fit.
bool matchesCurrent(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), kCurrentName);
}

// An integer member: a fraction, an exponent or a value beyond 64 bits is
// a type error like any other.
std::int64_t integerMember(MemberReader& reader, std::string_view name, bool& ok) {
  const OJson* v = reader.value(name);
  // Such a number fits only the unsigned type, and a signed conversion could wrap:
  // 18446744073709551615 would turn into -1. The reader does not see this failure, so it goes out
  // through ok, which is only ever lowered here.
  if (v && v->is_number_unsigned() &&
      v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    ok = false;
    return 0;
  }
  return reader.integer(name);
}

// The parser accepts a leading byte order mark; a document is plain JSON.
Result<OJson> decodeDocument(std::string_view text) {
  if (startsWith(text, "\xEF\xBB\xBF")) return fail(std::string(kNotJSON));
  auto value = decodeWholeJSONValue(text);
  if (!value) return fail(std::string(kNotJSON));
  return value;
}

// Walks arrays and objects and wipes string values in place, through references, as a copy would
// leave the original behind. Member names and numbers are untouched.
void wipeStrings(OJson& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipeStrings(item);
  }
}

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Knows the standard alphabet only; decodeB64u translates '-' and '_' beforehand. "=" gives -1, so
// misplaced padding is refused like any foreign character.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> illegalBase64(std::size_t at) {
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// Built on the first call and shared afterwards; callers copy it before filling in their own
// values.
const portablePayload& portableTemplate() {
  static const portablePayload kTemplate = [] {
    portablePayload p;
    p.Format = kPortableFormat;
    p.Version = kPortableVersion;
    p.KeyType = kPortableKeyType;
    p.Crypto.Curve = kPortableCurve;
    p.Crypto.Signature = kPortableSignature;
    p.Crypto.Cipher = kPortableCipher;
    p.Crypto.KDF = kPortableKDF;
    p.Crypto.Iterations = kPortableIterations;
    p.Crypto.AAD = kPortableAAD;
    return p;
  }();
  return kTemplate;
}

OJson toJson(const portablePayload& p) {
  OJson crypto = OJson::object();
  crypto["curve"] = p.Crypto.Curve;
  crypto["signature"] = p.Crypto.Signature;
  crypto["cipher"] = p.Crypto.Cipher;
  crypto["kdf"] = p.Crypto.KDF;
  crypto["iterations"] = p.Crypto.Iterations;
  crypto["salt"] = p.Crypto.Salt;
  crypto["iv"] = p.Crypto.IV;
  crypto["aad"] = p.Crypto.AAD;
  OJson doc = OJson::object();
  doc["format"] = p.Format;
  doc["version"] = p.Version;
  doc["key_uid"] = p.KeyUID;
  doc["key_type"] = p.KeyType;
  doc["public_key_spki"] = p.PublicKeySPKI;
  doc["crypto"] = std::move(crypto);
  doc["encrypted_private_jwk"] = p.EncryptedPrivateJWK;
  return doc;
}

std::string encodePortableDocument(const portablePayload& payload) {
  return encodeJSONIndented(toJson(payload));
}

// Type errors do not stop the reading: they collect in the readers and in ok, and are judged once
// at the end, so p must not be used before that test.
Result<portablePayload> decodePortablePayload(std::string_view json) {
  auto value = decodeDocument(json);
  if (!value) return fail(value.error());
  MemberReader reader(*value);
  bool ok = true;
  portablePayload p;
  p.Format = reader.text("format");
  p.Version = integerMember(reader, "version", ok);
  p.KeyUID = reader.text("key_uid");
  p.KeyType = reader.text("key_type");
  p.PublicKeySPKI = reader.text("public_key_spki");
  // Without this member the block keeps its defaults, empty strings and 0 iterations, which
  // derivePortableUnlock refuses.
  if (const OJson* crypto = reader.value("crypto")) {
    if (!crypto->is_object()) return fail(std::string(kNotJSON));
    MemberReader c(*crypto);
    p.Crypto.Curve = c.text("curve");
    p.Crypto.Signature = c.text("signature");
    p.Crypto.Cipher = c.text("cipher");
    p.Crypto.KDF = c.text("kdf");
    p.Crypto.Iterations = integerMember(c, "iterations", ok);
    p.Crypto.Salt = c.text("salt");
    p.Crypto.IV = c.text("iv");
    p.Crypto.AAD = c.text("aad");
    // The nested reader keeps its own error state, which must be carried over before it goes out
    // of scope.
    if (!c.ok()) ok = false;
  }
  p.EncryptedPrivateJWK = reader.text("encrypted_private_jwk");
  if (!ok || !reader.ok()) return fail(std::string(kNotJSON));
  return p;
}

std::string encodeJwkPrivate(const jwkPrivate& jwk) {
  std::string out;
  // More than the 176 bytes of a P-256 key, so the string does not grow and leave a freed buffer
  // holding d.
  out.reserve(192);
  out += "{\"kty\":";
  appendJSONString(out, jwk.Kty);
  out += ",\"crv\":";
  appendJSONString(out, jwk.Crv);
  out += ",\"x\":";
  appendJSONString(out, jwk.X);
  out += ",\"y\":";
  appendJSONString(out, jwk.Y);
  out += ",\"d\":";
  appendJSONString(out, jwk.D);
  out += "}";
  return out;
}

Result<jwkPrivate> decodeJwkPrivate(std::string_view json) {
  auto value = decodeDocument(json);
  if (!value) return fail(value.error());
  jwkPrivate jwk;
  bool ok;
  {
    MemberReader reader(*value);
    jwk.Kty = reader.text("kty");
    jwk.Crv = reader.text("crv");
    jwk.X = reader.text("x");
    jwk.Y = reader.text("y");
    jwk.D = reader.text("d");
    ok = reader.ok();
  }
  // Must follow the last read, since the parsed tree still holds the text of d; it runs whether or
  // not the members were valid.
  wipeStrings(*value);
  if (!ok) {
    wipe(jwk);
    return fail(std::string(kNotJSON));
  }
  return jwk;
}

void wipe(jwkPrivate& jwk) {
  wipe(jwk.Kty);
  wipe(jwk.Crv);
  wipe(jwk.X);
  wipe(jwk.Y);
  wipe(jwk.D);
}

// The size comes from the metadata, so an oversized file is refused before it is read into memory.
// Both limits are inclusive: 100 bytes pass, 99 do not.
Result<ParsedKeyFile> parsePortableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  if (st.st_size < kPortableFileMin || st.st_size > kPortableFileMax)
    return fail("invalid ZANTO key size");
  auto raw = readWholeFile(path);
  if (!raw) return fail(raw.error());
  auto payload = decodePortablePayload(*raw);
  if (!payload) return fail(std::string(kNotJSON));
  if (payload->Format != kPortableFormat || payload->Version != kPortableVersion ||
      payload->KeyUID.empty())
    return fail("unsupported ZANTO key");
  return ParsedKeyFile{std::move(*raw), std::move(*payload)};
}

// Neither pattern admits a slash or a leading dot, so the function takes a base name and refuses a
// path or "..".
bool safeKeyFilename(std::string_view name) {
  return matchesCurrent(name) || std::regex_match(name.begin(), name.end(), kLegacyName);
}

bool keyFilenameMatchesUID(std::string_view name, std::string_view uid) {
  // The exact length, UID plus the six characters of ".ztkey", leaves no room for anything between
  // the two parts.
  if (name.size() == uid.size() + 6 && startsWith(name, uid) && endsWith(name, ".ztkey"))
    return true;
  std::string tail = "-";
  tail += uid;
  tail += ".zanto";
  return endsWith(name, tail) && matchesCurrent(name);
}

std::string ownerHintFromFilename(std::string_view name) {
  // Searches from the right, so an owner part that itself contains the marker is kept whole.
  // "north-desk-ZANTO-K-000123.zanto" gives "north desk"; a legacy name lacks the leading hyphen
  // and is not found.
  auto at = name.rfind("-ZANTO-K-");
  if (at == std::string_view::npos || at == 0) return {};
  std::string owner(name.substr(0, at));
  for (char& c : owner)
    if (c == '-') c = ' ';
  return std::string(trimSpace(owner));
}

// Three bytes become four characters; a remainder of one or two bytes becomes two or three. So 32
// bytes give 43 characters, 16 give 22, and the single byte FF gives "_w".
std::string encodeB64u(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Normalises to padded standard base64, then decodes groups of four. Empty text succeeds with an
// empty result, so callers must check the length they need.
Result<std::string> decodeB64u(std::string_view text) {
  // Both buffers may hold a private scalar: wiped on every way out.
  // Room for the padding up front, so no growth leaves a copy behind.
  std::string s;
  s.reserve(text.size() + 4);
  s.assign(trimSpace(text));
  std::string out;
  // Positions count from the start of the trimmed text, not of the argument.
  auto refuse = [&](std::size_t at) {
    wipe(s);
    wipe(out);
    return illegalBase64(at);
  };
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  out.reserve(s.size() / 4 * 3);
  for (std::size_t q = 0; q < s.size(); q += 4) {
    const bool last = q + 4 == s.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[q + k];
      // Padding is accepted only in the third and fourth places of the last group. A lone "A" is
      // padded to "A===" and refused at position 1.
      if (c == '=' && last && k >= 2) {
        // "xx==" or "xxx=": padding only at the end of the last quantum.
        if (k == 2 && s[q + 3] != '=') return refuse(q + 2);
        v[k] = 0;
        ++pads;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0) return refuse(q + k);
    }
    const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 |
                            std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
    // Each pad drops one output byte: "_w" becomes "/w==", the values 63, 48, 0, 0 make n =
    // 0xFF0000, and only FF is kept.
    out.push_back(static_cast<char>(n >> 16));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  wipe(s);
  return out;
}

}  // namespace zanto
