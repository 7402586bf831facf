#include "bridge/command_payload.h"

#include "bridge/reply_envelope.h"
#include "core/server_tree.h"

namespace zanto {

std::string commandType(const OJson& command) {
  return replyText(command, "type");
}

OJson commandPayload(const OJson& command) {
  const OJson* p = replyObject(command, "payload");
  return p ? *p : OJson::object();
}

std::vector<std::string> payloadTextList(const OJson& payload, std::string_view name) {
  return treeTextList(payload, name);
}

}  // namespace zanto
