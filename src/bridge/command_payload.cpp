#include "bridge/command_payload.h"

#include "bridge/reply_envelope.h"

namespace zanto {

std::string commandType(const OJson& command) {
  return replyText(command, "type");
}

OJson commandPayload(const OJson& command) {
  const OJson* p = replyObject(command, "payload");
  return p ? *p : OJson::object();
}

std::vector<std::string> payloadTextList(const OJson& payload, std::string_view name) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  auto v = payload.find(name);
  if (v == payload.end() || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace zanto
