#pragma once
// Reading a server command: its type and payload. Payload members follow the
// rule of every server reply (reply_envelope.h): a member that is absent or
// of another JSON type reads as the empty string, false or an empty list, so
// no command is refused as malformed.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zanto {

// The command's `type` when it is a string, else empty.
std::string commandType(const OJson& command);

// The command's `payload` when it is an object, else an empty object.
OJson commandPayload(const OJson& command);

// The string elements of an array member, in order; other elements skipped.
std::vector<std::string> payloadTextList(const OJson& payload, std::string_view name);

}  // namespace zanto
