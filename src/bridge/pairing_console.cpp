/*
 * Turns a code typed at a terminal into a device token. The loop in consolePair talks only to the
 * console interface it is given, so tests can script the answers. It hands an answer to
 * remotePair, prints any refusal and asks again. The process-wide console remembers that input has
 * ended, and the missing answer it then gives is what stops the loop.
 */
#include "bridge/pairing_console.h"

#include <atomic>
#include <cstdio>

#include "bridge/pairing_requests.h"
#include "core/util.h"

namespace zanto {
namespace {

class StandardConsole final : public PairingConsole {
 public:
  void printLine(std::string_view line) override {
    std::string out(line);
    out += '\n';
    // Text and line feed go out in one write, and the flush makes the line visible before a prompt
    // starts waiting, even when output is a pipe.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  // Once standard input has ended (a login-service start, a closed pipe)
  // nothing more is read, so a caller that asks again is not spun round.
  std::optional<std::string> prompt(std::string_view text) override {
    if (ended_) return std::nullopt;
    auto answer = promptLineOrEnd(text);
    if (!answer) {
      ended_ = true;
      printLine("");  // ends the prompt's line
    }
    return answer;
  }

  bool ended() const override { return ended_; }

 private:
  // Atomic, so that ended() can be read from another thread while prompt is waiting for input.
  std::atomic<bool> ended_{false};
};

}  // namespace

PairingConsole& standardConsole() {
  static StandardConsole console;
  return console;
}

std::unique_ptr<PairingConsole> makeStandardConsole() {
  return std::make_unique<StandardConsole>();
}

ConsolePairResult consolePair(PairingConsole& console, std::string_view origin,
                              std::string_view deviceUID, std::string_view deviceSecret) {
  console.printLine("");
  console.printLine(kConsolePairBanner);
  console.printLine(kConsolePairHint);
  for (;;) {
    std::optional<std::string> answer = console.prompt(kConsolePairPrompt);
    if (!answer) return {ConsolePairOutcome::Ended, {}};
    if (*answer == "q" || *answer == "Q") return {ConsolePairOutcome::Quit, {}};
    // The size counts bytes and nothing checks for digits: "12345" is asked again without a
    // request, while "abcdef" is sent.
    if (answer->size() != 6) {
      console.printLine(kConsoleCodeInvalid);
      continue;
    }
    auto token = remotePair(origin, deviceUID, *answer, "", deviceSecret);
    if (token) return {ConsolePairOutcome::Paired, std::move(*token)};
    console.printLine(std::string(kConsolePairRefused) + " " + token.error().message);
  }
}

}  // namespace zanto
