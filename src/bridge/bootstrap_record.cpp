/*
 * Checks the JSON text of a pairing record and decides whether it has expired.
 * parseBootstrapRecord returns a record only after all its checks pass, while expiry is left to
 * bootstrapExpired, so a caller needs both.
 */
#include "bridge/bootstrap_record.h"

#include "core/json.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "settings/server_url.h"

namespace zanto {

Result<remoteBootstrapConfig> parseBootstrapRecord(std::string_view json) {
  auto decoded = decodeWholeJSONValue(json);
  if (!decoded || !decoded->is_object()) return fail("bootstrap record is not a JSON object");
  MemberReader in(*decoded);
  remoteBootstrapConfig r;
  r.Format = in.text("format");
  r.Version = in.integer("version");
  r.ServerURL = in.text("server_url");
  r.BootstrapToken = in.text("bootstrap_token");
  r.ExpiresAt = in.text("expires_at");
  // One check covers the five reads above and comes before their values are used.
  if (!in.ok()) return fail("bootstrap record has a member of the wrong type");
  if (r.Format != kBootstrapFormat && r.Format != kLegacyBootstrapFormat)
    return fail("bootstrap record format is not " + std::string(kBootstrapFormat));
  if (r.Version != 1) return fail("bootstrap record version is not 1");
  auto origin = normalizeServerURL(r.ServerURL);
  if (!origin) return fail("bootstrap record server_url: " + origin.error().message);
  // Callers get the normalized origin, not the text from the file.
  r.ServerURL = std::move(*origin);
  if (trimSpace(r.BootstrapToken).size() < kMinBootstrapTokenLength)
    return fail("bootstrap record token is shorter than 40 characters");
  return r;
}

bool bootstrapExpired(const remoteBootstrapConfig& record,
                      std::chrono::system_clock::time_point now) {
  std::string_view expires = trimSpace(record.ExpiresAt);
  // No expiry means the record does not expire; an unreadable date counts as expired. At the exact
  // expiry time it is still valid.
  if (expires.empty()) return false;
  auto at = parseRFC3339(expires);
  return !at || now > *at;
}

}  // namespace zanto
