#include "bridge/remote_workflow_rows.h"

#include "bridge/command_payload.h"

namespace zanto {

void addSignRow(RemoteCommandTable& table, RemoteSignOperation operation) {
  table.add("sign", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(payloadTextList(payload, "accepted_keys"), payloadText(payload, "message"),
              payloadBool(payload, "allow_prompt"));
  });
}

void addPortablePrepareRow(RemoteCommandTable& table, RemotePrepareOperation operation) {
  table.add("portable_prepare", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(payloadText(payload, "disk_id"), payloadText(payload, "mount_hint"),
              payloadText(payload, "owner"));
  });
}

void addPortableFinalizeRow(RemoteCommandTable& table, RemoteFinalizeOperation operation) {
  table.add("portable_finalize", [op = std::move(operation)](const OJson& payload, std::int64_t) {
    return op(payloadText(payload, "generation_id"), payloadText(payload, "key_uid"),
              payloadText(payload, "filename"));
  });
}

void addMobileSignRow(RemoteCommandTable& table, RemoteMobileSignOperation operation) {
  table.add("mobile_sign", [op = std::move(operation)](const OJson& payload, std::int64_t id) {
    return op(id, payload);
  });
}

}  // namespace zanto
