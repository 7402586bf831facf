/*
 * Ties command type names to the operations that carry them out. Each installer moves its
 * operation into the handler it adds, so the operation lives as long as that handler does. Payload
 * reads are lenient: a missing or mistyped text member arrives as empty text and a missing flag as
 * false, so it is the operation that must reject unusable arguments.
 */
#include "bridge/remote_workflow_rows.h"

#include "bridge/command_payload.h"
#include "bridge/reply_envelope.h"

namespace zanto {

void addSignRow(RemoteCommandTable& table, RemoteSignOperation operation) {
  table.add("sign", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(payloadTextList(payload, "accepted_keys"), replyText(payload, "message"),
              replyBool(payload, "allow_prompt"));
  });
}

void addPortablePrepareRow(RemoteCommandTable& table, RemotePrepareOperation operation) {
  table.add("portable_prepare", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(replyText(payload, "disk_id"), replyText(payload, "mount_hint"),
              replyText(payload, "owner"));
  });
}

void addPortableFinalizeRow(RemoteCommandTable& table, RemoteFinalizeOperation operation) {
  table.add("portable_finalize", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(replyText(payload, "generation_id"), replyText(payload, "key_uid"),
              replyText(payload, "filename"));
  });
}

void addMobileSignRow(RemoteCommandTable& table, RemoteMobileSignOperation operation) {
  table.add("mobile_sign", [op = std::move(operation)](const OJson& payload, std::int64_t id) {
    // The table passes the payload first and the id second; the operation takes them the other way
    // round.
    return op(id, payload);
  });
}

}  // namespace zanto
