#pragma once
// The one rule that turns a server reply into success or an error message,
// and the lenient reads of its generic tree: a member that is absent or of
// another type reads as empty, false or 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_fault.h"
#include "core/error.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::string_view kUnreadableReply = "réponse du Centre ZANTO illisible";

struct RemoteReply {
  std::optional<OJson> reply;  // absent when no usable reply arrived
  int status = 0;              // 0 when no response arrived
  Status outcome;
  std::string unreadable{};                 // why a 2xx body could not be read, when it could not
  ChannelFault fault = ChannelFault::None;  // set with a failed outcome

  bool ok() const { return outcome.has_value(); }
};

// A 2xx status whose body's `ok` is not the boolean false succeeds; any
// other reply fails with its `error` text or "HTTP <status>". Bodies are read
// leniently: an invalid UTF-8 byte becomes U+FFFD, containers nested deeper
// than 128 levels read as null. A non-empty 2xx body that still is no JSON
// object fails with kUnreadableReply and the reason; under another status
// such a body reads as an empty object. Object members come out in sorted
// order at every level.
RemoteReply interpretServerReply(int status, std::string_view body);

std::string replyText(const OJson& object, std::string_view name);
bool replyBool(const OJson& object, std::string_view name);
// Numbers truncated toward zero, held within the 64-bit range.
std::int64_t replyInteger(const OJson& object, std::string_view name);
std::int64_t replyInteger(const OJson& value);
// The member when it is an object, else nullptr.
const OJson* replyObject(const OJson& object, std::string_view name);

}  // namespace zanto
