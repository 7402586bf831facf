#pragma once
// Pairing by a 6-digit code typed at the console, the last resort when the
// agent is started with -manual-server-pair.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zanto {

inline constexpr std::string_view kConsolePairBanner = " MODE SECOURS - association manuelle ZANTO";
inline constexpr std::string_view kConsolePairHint =
    " Saisissez un code a 6 chiffres genere dans les options avancees ZANTO.";
inline constexpr std::string_view kConsolePairPrompt =
    " Code manuel ZANTO (6 chiffres, ou Q pour quitter): ";
inline constexpr std::string_view kConsoleCodeInvalid = " Code invalide.";
inline constexpr std::string_view kConsolePairRefused = " Appairage refuse:";

// Where the questions go and the answers come from.
class PairingConsole {
 public:
  virtual ~PairingConsole() = default;
  // Writes the line and a line feed.
  virtual void printLine(std::string_view line) = 0;
  // Writes the prompt and waits for one trimmed answer; nothing once the
  // input has ended, and on every later call too.
  virtual std::optional<std::string> prompt(std::string_view text) = 0;
  // True once an answer was asked for after the input ended.
  virtual bool ended() const = 0;
};

// Standard output and standard input of the process: the agent's one
// console, and a new one for tests.
PairingConsole& standardConsole();
std::unique_ptr<PairingConsole> makeStandardConsole();

enum class ConsolePairOutcome {
  Paired,
  Quit,   // "q" or "Q"
  Ended,  // standard input ended: no one can answer any more
};

struct ConsolePairResult {
  ConsolePairOutcome outcome = ConsolePairOutcome::Quit;
  std::string token;  // when paired, already stored in the Keychain
};

// Shows the banner and asks for codes until one pairs, the user quits or the
// input ends. Only answers of exactly 6 bytes reach the server, which alone
// judges them.
ConsolePairResult consolePair(PairingConsole& console, std::string_view origin,
                              std::string_view deviceUID, std::string_view deviceSecret);

}  // namespace zanto
