#pragma once
// Reading a server command: its type and payload, and the payload's members
// by name. The server's tree is read leniently: a member that is absent or
// of another JSON type reads as the empty string, false or an empty list;
// no command is refused as malformed.
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"

namespace zanto {

// The command's `type` when it is a string, else empty.
std::string commandType(const OJson& command);

// The command's `payload` when it is an object, else an empty object.
OJson commandPayload(const OJson& command);

std::string payloadText(const OJson& payload, std::string_view name);
bool payloadBool(const OJson& payload, std::string_view name);
// The string elements of an array member, in order; other elements skipped.
std::vector<std::string> payloadTextList(const OJson& payload, std::string_view name);

}  // namespace zanto
