#include "dashboard/server_actions.h"

#include <optional>
#include <string>
#include <vector>

#include "bridge/workflow_link.h"
#include "core/change_signal.h"
#include "core/json.h"
#include "core/text.h"
#include "dashboard/gui_state.h"
#include "dashboard/gui_token.h"
#include "http/http_conventions.h"
#include "workflows/key_policy.h"
#include "workflows/local_trust.h"

namespace zanto {
namespace {

constexpr std::string_view kInvalidRequest = "requete invalide";
constexpr std::string_view kInvalidPurgeRequest = "requête invalide";
constexpr std::string_view kInvalidTicketKey = "ZANTO KEY invalide";
constexpr std::string_view kPurgeRefused = "tapez exactement PURGER APPROBATIONS";

// The token check, then POST only; false when the refusal is written.
bool admitPost(http::ResponseWriter& w, const http::Request& r) {
  // The token comes before the method, so a caller without it learns nothing about which methods
  // are accepted.
  if (!guiRequire(w, r)) return false;
  if (r.method == "POST") return true;
  http::fail(w, 405, "method refused");
  return false;
}

// The key UID a key action names; nullopt once the refusal is written.
std::optional<std::string> readKeyUID(http::ResponseWriter& w, const http::Request& r) {
  // A body that does not decode and a member the reader rejects end in the same 400. There is no
  // test here for an empty UID; the workflow called next receives it as it is.
  auto body = decodeFirstJSONValue(r.body);
  if (body) {
    MemberReader in(*body);
    std::string keyUID = in.text("key_uid");
    if (in.ok()) return keyUID;
  }
  http::fail(w, 400, kInvalidRequest);
  return std::nullopt;
}

// One member of a server reply as it came, null when the server left it out.
OJson replyMember(const OJson& reply, std::string_view name) {
  // A reply that is not an object also gives null, so callers need not check its shape first.
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  return it == reply.end() ? OJson(nullptr) : *it;
}

// Changes only the bytes a to z. The bytes of accented UTF-8 letters stay as they are, so "é" does
// not become "É".
std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Sends one request over the device channel, after the pairing check (on
// the values as they are, or trimmed).
Result<OJson> sendPaired(const BridgeLink& link, const OJson& request,
                         std::chrono::milliseconds timeout, bool trimmedCheck) {
  // One copy of the channel serves both the check and the sending, and it must outlive the two
  // views taken from it.
  const DeviceChannel channel = link.channel();
  std::string_view origin = channel.origin;
  std::string_view token = channel.deviceToken.view();
  // Trimming affects the check alone: an origin of two blanks counts as unpaired with trimmedCheck
  // and as present without it. The channel itself is sent untrimmed in both cases.
  if (trimmedCheck) {
    origin = trimSpace(origin);
    token = trimSpace(token);
  }
  if (origin.empty() || token.empty()) return fail(std::string(kGUINotPaired));
  return link.remoteJSON(channel, request, timeout);
}

// The reply of an action that changed what the dashboard shows: its outcome
// under `member` and the state as it now is, members in name order.
void writeWithState(http::ResponseWriter& w, const std::string& member, OJson value) {
  OJson out = OJson::object();
  // Members are written in the order they are inserted. "bindings" sorts before "ok" and goes in
  // here, while "result" and "preference" sort after it and go in below.
  if (member < "ok") out[member] = std::move(value);
  out["ok"] = true;
  if (member > "ok") out[member] = std::move(value);
  // Taken after the action has finished, so the dashboard can redraw from this reply without
  // asking again.
  out["state"] = guiStatePayload();
  http::writeJSON(w, 200, out);
}

// The reply of a history action: two members of the server's reply, one
// named before "ok" and one after.
void writeReplyMembers(http::ResponseWriter& w, const OJson& reply, const std::string& before,
                       const std::string& after) {
  OJson out = OJson::object();
  out[before] = replyMember(reply, before);
  out["ok"] = true;
  out[after] = replyMember(reply, after);
  http::writeJSON(w, 200, out);
}

}  // namespace

void handleGUITrustKey(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  const auto keyUID = readKeyUID(w, r);
  if (!keyUID) return;

  // May wait for the PIN dialog; no lock is held meanwhile.
  auto trusted = trustPortableLocal(*keyUID, serverBridgeLink());
  if (!trusted) return http::fail(w, 400, trusted.error());
  writeWithState(w, "result", toJson(*trusted));
}

void handleGUIPreferredKey(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  const auto keyUID = readKeyUID(w, r);
  if (!keyUID) return;

  // The key metadata edit is handed over together with the link, and the state in the reply is
  // read only after this call has succeeded.
  auto preference = remoteSetPreferredKey(*keyUID, serverBridgeLink(), bridgeKeyMetadataEdit());
  if (!preference) return http::fail(w, 400, preference.error());
  writeWithState(w, "preference", std::move(*preference));
}

// Accepts either a "bindings" list or a single key_uid with binding_mode. The whole body is
// checked before the remote call, so one bad entry refuses the request and no binding is sent.
void handleGUIBinding(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeFirstJSONValue(r.body);
  if (!body) return http::fail(w, 400, kInvalidRequest);
  MemberReader in(*body);
  const std::string keyUID = in.text("key_uid");
  const std::string mode = in.text("binding_mode");
  const std::string masterCode = in.text("master_code");
  std::vector<bindingUpdate> updates;
  if (const OJson* list = in.value("bindings")) {
    if (!list->is_array()) return http::fail(w, 400, kInvalidRequest);
    for (const OJson& item : *list) {
      MemberReader entry(item);
      bindingUpdate update{std::string(trimSpace(entry.text("key_uid"))),
                           std::string(trimSpace(entry.text("binding_mode")))};
      // Both texts are read first and the reader is asked once afterwards whether they were
      // acceptable.
      if (!entry.ok()) return http::fail(w, 400, kInvalidRequest);
      updates.push_back(std::move(update));
    }
  }
  if (!in.ok()) return http::fail(w, 400, kInvalidRequest);
  // The single form counts only when the list is missing or empty. With an empty list and key_uid
  // " K1 ", one update for "K1" is made; with a filled list, the outer key_uid is ignored.
  if (updates.empty() && !trimSpace(keyUID).empty())
    updates.push_back({std::string(trimSpace(keyUID)), std::string(trimSpace(mode))});
  if (updates.empty()) return http::fail(w, 400, kBindingNone);

  auto results =
      remoteUpdateBindings(updates, masterCode, serverBridgeLink(), bridgeKeyMetadataEdit());
  if (!results) return http::fail(w, 400, results.error());
  // Comes before the state is built for the reply, and is reached only when the update succeeded.
  notifyGUIInventoryChange();
  OJson list = OJson::array();
  for (OJson& result : *results) list.push_back(std::move(result));
  writeWithState(w, "bindings", std::move(list));
}

void handleGUITicketRequest(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeFirstJSONValue(r.body);
  std::string keyUID;
  bool ok = body.has_value();
  if (ok) {
    MemberReader in(*body);
    keyUID = in.text("key_uid");
    ok = in.ok();
  }
  // Blanks alone count as no key, but the UID goes to the server as it was received, not trimmed.
  if (!ok || trimSpace(keyUID).empty()) return http::fail(w, 400, kInvalidTicketKey);

  OJson request = OJson::object();
  request["action"] = "ticket_request";
  request["key_uid"] = keyUID;
  auto reply = sendPaired(serverBridgeLink(), request, kTicketRequestTimeout, false);
  if (!reply) return http::fail(w, 400, reply.error());
  OJson out = OJson::object();
  out["ok"] = true;
  out["result"] = std::move(*reply);
  http::writeJSON(w, 200, out);
}

void handleGUIApprovalHistory(http::ResponseWriter& w, const http::Request& r) {
  // Uses the token check alone, as reading the history changes nothing and needs no POST.
  if (!guiRequire(w, r)) return;
  OJson request = OJson::object();
  request["action"] = "approval_history";
  auto reply = sendPaired(serverBridgeLink(), request, kApprovalHistoryTimeout, true);
  if (!reply) return http::fail(w, 400, reply.error());
  writeReplyMembers(w, *reply, "device_uid", "rows");
}

void handleGUIApprovalPurge(http::ResponseWriter& w, const http::Request& r) {
  if (!admitPost(w, r)) return;
  auto body = decodeFirstJSONValue(r.body);
  if (!body) return http::fail(w, 400, kInvalidPurgeRequest);
  MemberReader in(*body);
  const std::string masterCode = in.text("master_code");
  const std::string confirmation = in.text("confirmation_text");
  if (!in.ok()) return http::fail(w, 400, kInvalidPurgeRequest);
  // Surrounding blanks and ASCII case are forgiven, so " purger approbations " passes. Two blanks
  // between the words do not.
  if (upperAscii(trimSpace(confirmation)) != kPurgeConfirmation)
    return http::fail(w, 400, kPurgeRefused);

  OJson request = OJson::object();
  request["action"] = "approval_history_purge";
  // Sends the constant rather than the typed text, so the server gets the exact spelling whatever
  // case was used.
  request["confirmation_text"] = std::string(kPurgeConfirmation);
  request["master_code"] = std::string(trimSpace(masterCode));
  auto reply = sendPaired(serverBridgeLink(), request, kApprovalPurgeTimeout, true);
  if (!reply) return http::fail(w, 400, reply.error());
  writeReplyMembers(w, *reply, "message", "purged");
}

http::Handler guiServerRetryHandler(std::function<void()> retryNow) {
  return [retryNow = std::move(retryNow)](http::ResponseWriter& w, const http::Request& r) {
    if (!admitPost(w, r)) return;
    retryNow();
    http::writeJSON(w, 200, OJson{{"ok", true}});
  };
}

}  // namespace zanto
