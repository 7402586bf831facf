#include "inventory/secure_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "core/command.h"
#include "core/origin.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/util.h"
#include "os/paths.h"
#include "platform/ports.h"

namespace zanto {
namespace {

constexpr std::string_view kInvalidData = "invalid secure-store data";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string service(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

// A line feed, carriage return or NUL would end the command line early and
// let the rest run as a command of its own.
bool fitsOneLine(std::string_view text) {
  // The length 3 is given because a view built from the bare literal would stop at the NUL and
  // leave it out of the search.
  return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// The item decoded; nothing found when the store has no such item.
Result<StoreLookup> readItem(std::string_view account, std::string_view serviceName,
                             bool& missing) {
  auto item = platform::secrets().get(serviceName, account);
  if (!item) return fail(item.error());
  // Set only once the store has answered, so callers look at the result for an error before they
  // trust this flag.
  missing = !item->has_value();
  if (missing) return StoreLookup{};
  auto bytes = decodeStdBase64((*item)->view());
  if (!bytes) return fail(bytes.error());
  return StoreLookup{std::move(*bytes), true};
}

}  // namespace

std::string encodeStdBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over. The single byte "A" (65) gives the six-bit values 16 and 16,
  // hence "QQ==".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padded standard base64; line feeds and carriage returns are skipped, any
// other stray character fails, naming its position in the input.
Result<std::string> decodeStdBase64(std::string_view text) {
  static const std::array<int, 256> values = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = k;
    return v;
  }();
  auto bad = [](std::size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::vector<std::size_t> at;  // positions of the characters that count
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\n' && text[i] != '\r') at.push_back(i);
  // Sized once: the bytes may be a secret, and a growing string would leave
  // copies of them behind.
  std::string out;
  out.reserve(at.size() / 4 * 3);
  for (std::size_t q = 0; q < at.size(); q += 4) {
    // An incomplete last group is reported at its first character.
    if (q + 4 > at.size()) return bad(at[q]);
    char c[4];
    for (int k = 0; k < 4; ++k) c[k] = text[at[q + static_cast<std::size_t>(k)]];
    // A "=" in third place without one in fourth is not counted as padding; it then fails in the
    // table lookup below.
    int pad = c[3] == '=' ? (c[2] == '=' ? 2 : 1) : 0;
    // Padding may stand only in the last group; the position reported is that of the first "=".
    if (pad > 0 && q + 4 != at.size()) return bad(at[q + 4 - static_cast<std::size_t>(pad)]);
    unsigned acc = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int v = values[static_cast<unsigned char>(c[k])];
      if (v < 0) return bad(at[q + static_cast<std::size_t>(k)]);
      // The shifts are 18, 12, 6 and 0. For "QQ==" this sums to 4259840, whose top byte is 65, the
      // "A" again.
      acc |= static_cast<unsigned>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

Status secureStorePut(std::string_view name, std::string_view bytes, std::string_view label) {
  if (name.empty() || bytes.empty() || !fitsOneLine(name)) return fail(std::string(kInvalidData));
  Secret secret(encodeStdBase64(bytes));
  return platform::secrets().set(service(kStoreService, name), kStoreAccount, secret.view(), label);
}

std::string trustItemLabel(std::string_view origin, std::string_view keyUID) {
  return "ZANTO Sorvane — confiance " + std::string(keyUID) + " pour " + canonicalOrigin(origin);
}

Status storeTrust(std::string_view origin, std::string_view keyUID, std::string_view unlock) {
  return secureStorePut(trustRecordName(origin, keyUID), unlock, trustItemLabel(origin, keyUID));
}

Result<StoreLookup> secureStoreGet(std::string_view name) {
  bool missing = false;
  auto current = readItem(kStoreAccount, service(kStoreService, name), missing);
  // An error in the current item ends the lookup here, so an older legacy value never stands in
  // for a damaged current one.
  if (!current || !missing) return current;
  auto legacy = readItem(kLegacyStoreAccount, service(kLegacyStoreService, name), missing);
  if (!legacy || missing) return legacy;
  (void)secureStorePut(name, legacy->bytes);
  // Returned even when the copy failed; the legacy item stays in place, so the next lookup tries
  // again.
  return legacy;
}

// Both items have to go: with the legacy one left, the next secureStoreGet would bring the value
// back.
void secureStoreDelete(std::string_view name) {
  platform::secrets().remove(service(kStoreService, name), kStoreAccount);
  platform::secrets().remove(service(kLegacyStoreService, name), kLegacyStoreAccount);
}

std::string trustRecordNameAsWritten(std::string_view origin, std::string_view keyUID) {
  std::string text = std::string(origin) + "|" + std::string(keyUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

namespace {

// Guards formerSpellings, which is read and replaced only under this lock.
std::mutex formerSpellingsMutex;
std::vector<std::string> formerSpellings;

// Returns copies, so the caller goes on without the lock.
std::vector<std::string> formerSpellingsOf(const std::string& canonical) {
  std::lock_guard lock(formerSpellingsMutex);
  std::vector<std::string> out;
  for (const auto& spelling : formerSpellings)
    if (canonicalOrigin(spelling) == canonical) out.push_back(spelling);
  return out;
}

}  // namespace

std::string trustRecordName(std::string_view origin, std::string_view keyUID) {
  return trustRecordNameAsWritten(canonicalOrigin(origin), keyUID);
}

// Replaces the whole list; nothing is added to the earlier one.
void setFormerOriginSpellings(std::vector<std::string> spellings) {
  std::lock_guard lock(formerSpellingsMutex);
  formerSpellings = std::move(spellings);
}

std::vector<std::string> trustRecordNames(std::string_view origin, std::string_view keyUID) {
  const std::string canonical = canonicalOrigin(origin);
  std::string base(trimRight(trimSpace(origin), "/"));
  std::vector<std::string> candidates{canonical, base};
  if (!base.empty()) candidates.push_back(base + "/");
  if (!origin.empty()) candidates.emplace_back(origin);
  for (auto& spelling : formerSpellingsOf(canonical)) candidates.push_back(std::move(spelling));
  std::vector<std::string> names;
  // Different candidates can be the same text: for "Host/" the form with one "/" equals the origin
  // as given. Dropping repeated names while keeping the first saves a second store lookup and
  // preserves the order.
  for (const auto& candidate : candidates) {
    std::string record = trustRecordNameAsWritten(candidate, keyUID);
    if (std::find(names.begin(), names.end(), record) == names.end())
      names.push_back(std::move(record));
  }
  return names;
}

Result<StoreLookup> trustedUnlock(std::string_view origin, std::string_view keyUID) {
  const std::string canonicalRecord = trustRecordName(origin, keyUID);
  const bool hasOrigin = !canonicalOrigin(origin).empty();
  for (const auto& record : trustRecordNames(origin, keyUID)) {
    auto got = secureStoreGet(record);
    if (!got) return got;
    if (got->found && got->bytes.size() == 32) {
      // Found under another spelling: kept from now on under the one name.
      if (hasOrigin && record != canonicalRecord) (void)storeTrust(origin, keyUID, got->bytes);
      return got;
    }
  }
  return StoreLookup{};
}

// A record left under any of these names would be found by trustedUnlock and copied back to the
// canonical one.
void removeTrust(std::string_view origin, std::string_view keyUID) {
  for (const auto& record : trustRecordNames(origin, keyUID)) secureStoreDelete(record);
}

}  // namespace zanto
