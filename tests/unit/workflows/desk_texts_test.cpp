// Texts from outside in the desk's dialogs and notices: none adds a line of
// its own to the agent's text, nor turns the rest of it round.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bridge/bootstrap_files.h"
#include "workflows/mobile_prompts.h"
#include "workflows/pin_prompt.h"

namespace zanto {
namespace {

constexpr std::string_view kHostile = "x\n\nCODE A SAISIR CI-DESSOUS : 482 913\xE2\x80\xAE\r\x0b";

std::size_t lineFeeds(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(DeskTexts, OutsideValuesKeepToTheLineTheyAreShownOn) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> text;
  } cases[] = {
      {"server change, folder",
       [](std::string_view v) {
         return serverSwitchPrompt("https://a.example", "https://b.example",
                                   "/home/u/Downloads/" + std::string(v) + "/zanto-pair.json");
       }},
      {"server change, origins",
       [](std::string_view v) {
         return serverSwitchPrompt(v, v, "/f") + keepServerButton(v) + useServerButton(v);
       }},
      {"mobile code, device",
       [](std::string_view v) { return mobileCodePromptText(v, "S", "ip", "K", 1); }},
      {"mobile code, browser",
       [](std::string_view v) { return mobileCodePromptText("D", v, "ip", "K", 1); }},
      {"mobile code, address and key",
       [](std::string_view v) { return mobileCodePromptText("D", "S", v, v, 2); }},
      {"mobile approval", [](std::string_view v) { return mobileConfirmPromptText(v, v, v, v); }},
      {"PIN label", [](std::string_view v) { return pinLabel(v); }},
  };
  for (const auto& c : cases) {
    const std::string plain = c.text("x");
    const std::string shown = c.text(kHostile);
    EXPECT_EQ(lineFeeds(shown), lineFeeds(plain)) << c.name << ": " << shown;
    EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos) << c.name;
    EXPECT_EQ(shown.find_first_of("\r\x0b"), std::string::npos) << c.name;
    EXPECT_NE(shown.find("x  CODE A SAISIR CI-DESSOUS : 482 913"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace zanto
