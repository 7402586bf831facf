// Command payloads and replies come from the server; what the desk user
// types comes from a dialog. Neither may break their readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/server_tree.h"
#include "workflows/mobile_prompts.h"
#include "workflows/mobile_sign.h"
#include "workflows/mobile_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zanto::normalizeMobileVerificationCode(text);
  auto tree = zanto::decodeFirstJSONValue(text);
  if (!tree) return 0;
  auto request = zanto::readMobileSignPayload(*tree);
  (void)zanto::readMobileCodeVerdict(*tree);
  (void)zanto::treeTextList(*tree, "accepted_keys");
  (void)zanto::mobileCodePromptText(request.RequestDevice, request.RequestBrowser,
                                    request.RequestIP, request.Message, 1);
  return 0;
}
