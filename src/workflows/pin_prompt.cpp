#include "workflows/pin_prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/command.h"
#include "core/text.h"
#include "desktop/desk.h"
#include "platform/ports.h"
#include "portable_key/crypto.h"
#include "workflows/desk_dialog.h"

namespace zanto {

std::string pinLabel(std::string_view hint) {
  const std::string shown = deskText(hint);
  if (trimSpace(shown).empty()) return "ZAVORIVA";
  return "ZAVORIVA - " + shown;
}

Secret promptSecretLine(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  // One byte at a time, straight into the Secret: nothing past the line is
  // taken from standard input and no buffer keeps a copy.
  Secret line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal can interrupt the read before any byte arrives; that is retried. End of input or
    // another error ends the line like a newline, keeping what was already read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string_view trimmed = trimSpace(line.view());
  // Equal sizes mean there was nothing to trim, so the Secret is returned without making a second
  // copy.
  if (trimmed.size() == line.size()) return line;
  return Secret::copyOf(trimmed);
}

Result<Secret> promptPinLocal(std::string_view labelHint) {
  const std::string prompt = "Saisissez le PIN de votre " + pinLabel(labelHint) +
                             ". Il ne sera demande qu'une seule fois sur " +
                             std::string(platform::thisMachine()) + ".";
  DeskDialog atDesk;
  Result<Secret> answer = askHiddenAnswer(prompt, "Valider");
  if (!answer) return fail(noAnswerError(answer.error(), "approbation PIN annulee"));
  if (!answer->empty()) return std::move(*answer);
  Secret line = promptSecretLine("PIN ZAVORIVA (une seule fois sur ce poste): ");
  if (line.empty()) return fail("PIN vide");
  return line;
}

Result<Secret> promptNewPortablePin(std::string_view owner) {
  const std::string label = pinLabel(owner);
  DeskDialog atDesk;
  Result<Secret> pin = askHiddenAnswer("Choisissez le PIN de votre " + label +
                                           " (8 caracteres minimum). Ce PIN ne quittera jamais " +
                                           std::string(platform::thisMachine()) + ".",
                                       "Valider");
  if (!pin) return fail(noAnswerError(pin.error(), "creation PIN annulee"));
  Result<Secret> again = askHiddenAnswer("Confirmez le PIN de votre " + label + ".", "Confirmer");
  if (!again) return fail(noAnswerError(again.error(), "confirmation PIN annulee"));
  if (!constantTimeEqual(pin->view(), again->view()))
    return fail("les deux PIN ZAVORIVA ne correspondent pas");
  if (pin->size() < kMinPinBytes)
    return fail("le PIN ZAVORIVA doit contenir au moins 8 caracteres");
  return std::move(*pin);
}

}  // namespace zanto
