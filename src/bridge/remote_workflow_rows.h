#pragma once
// The rows of the key workflows. Each installer reads the command's payload
// members and hands them to the workflow's operation, whose answer goes back
// to the server as it is. Until its operation is installed, a type is
// answered as unsupported. Installed at start-up (src/app/wiring.cpp).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/remote_command.h"

namespace zanto {

// "sign": accepted_keys (the string elements, in order), message, allow_prompt.
using RemoteSignOperation = std::function<RemoteCommandResult(
    const std::vector<std::string>& acceptedKeys, const std::string& message, bool allowPrompt)>;

// "portable_prepare": disk_id, mount_hint, owner.
using RemotePrepareOperation = std::function<RemoteCommandResult(
    const std::string& diskID, const std::string& mountHint, const std::string& owner)>;

// "portable_finalize": generation_id, key_uid, filename.
using RemoteFinalizeOperation = std::function<RemoteCommandResult(
    const std::string& generationID, const std::string& keyUID, const std::string& filename)>;

// "mobile_sign": the command id and the whole payload; the flow reads its own
// members.
using RemoteMobileSignOperation =
    std::function<RemoteCommandResult(std::int64_t commandID, const OJson& payload)>;

// A workflow's answer as the server receives it: its record, or its error
// and no result.
template <class T>
RemoteCommandResult commandAnswer(const Result<T>& outcome) {
  if (!outcome) return {std::nullopt, fail(outcome.error())};
  return {toJson(*outcome), {}};
}

void addSignRow(RemoteCommandTable& table, RemoteSignOperation operation);
void addPortablePrepareRow(RemoteCommandTable& table, RemotePrepareOperation operation);
void addPortableFinalizeRow(RemoteCommandTable& table, RemoteFinalizeOperation operation);
void addMobileSignRow(RemoteCommandTable& table, RemoteMobileSignOperation operation);

}  // namespace zanto
