// Server replies are read as a generic tree; any body, under any status,
// gives a reply object and a verdict without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/reply_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 403}) {
    zanto::RemoteReply r = zanto::interpretServerReply(status, body);
    if (!r.reply || !r.reply->is_object()) std::abort();
    if (status == 403 && r.ok()) std::abort();
    (void)zanto::replyInteger(*r.reply, "id");
    (void)zanto::replyText(*r.reply, "error");
  }
  return 0;
}
