#include "bridge/command_payload.h"

namespace zanto {
namespace {

// Members are matched by their exact name, as in every server reply.
const OJson* member(const OJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string commandType(const OJson& command) {
  return payloadText(command, "type");
}

OJson commandPayload(const OJson& command) {
  const OJson* p = member(command, "payload");
  return p && p->is_object() ? *p : OJson::object();
}

std::string payloadText(const OJson& payload, std::string_view name) {
  const OJson* v = member(payload, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool payloadBool(const OJson& payload, std::string_view name) {
  const OJson* v = member(payload, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> payloadTextList(const OJson& payload, std::string_view name) {
  std::vector<std::string> out;
  const OJson* v = member(payload, name);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace zanto
