#include "workflows/mobile_prompts.h"

#include "core/command.h"
#include "core/text.h"
#include "core/text_format.h"
#include "desktop/desk.h"
#include "platform/ports.h"
#include "workflows/desk_dialog.h"

namespace zanto {
namespace {

struct Shown {
  std::string device, browser, ip;
};

Shown shown(std::string_view device, std::string_view browser, std::string_view ip) {
  auto orElse = [](std::string_view text, std::string_view fallback) {
    const std::string shown = deskText(text);
    std::string_view t = trimSpace(shown);
    return std::string(t.empty() ? fallback : t);
  };
  return {orElse(device, "Appareil mobile"), orElse(browser, "Navigateur"),
          orElse(ip, "non disponible")};
}

}  // namespace

std::string normalizeMobileVerificationCode(std::string_view text) {
  std::string kept;
  for (std::string_view rest = trimSpace(text); !rest.empty();) {
    auto [r, len] = decodeUtf8(rest);
    // A zero length would leave rest unchanged and the loop would never end.
    if (len == 0) break;
    // Characters are kept as their original bytes, so a digit from another script stays several
    // bytes long and fails the ASCII check below.
    if (!isUnicodeSpace(r) && r != '-') kept.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  // The size is in bytes: "12-34 56" leaves "123456" and passes, five or seven digits do not.
  // Three two-byte letters also make six, which is why each byte is checked next.
  if (kept.size() != 6) return {};
  for (char c : kept)
    if (c < '0' || c > '9') return {};
  return kept;
}

std::string mobileCodePromptText(std::string_view device, std::string_view browser,
                                 std::string_view ip, std::string_view keyUID, int attempt) {
  const Shown s = shown(device, browser, ip);
  return sprintf(
      "Demande ZANTO depuis %s.\n\nSaisissez le code a 6 chiffres affiche SUR L'APPAREIL "
      "DEMANDEUR.\nLe code n'est jamais transmis a Sorvane par ZANTO.\n\nNavigateur : %s\nIP : "
      "%s\nZANTO KEY : %s\nTentative : %d/3",
      s.device, s.browser, s.ip, deskText(keyUID), attempt < 1 ? 1 : attempt);
}

std::string mobileConfirmPromptText(std::string_view device, std::string_view browser,
                                    std::string_view ip, std::string_view keyUID) {
  const Shown s = shown(device, browser, ip);
  return sprintf(
      "Code croise verifie par ZANTO ✓\n\nAutoriser maintenant la connexion sur %s ?\n\n"
      "Navigateur : %s\nIP de la demande : %s\nZANTO KEY : %s\n\nLa cle physique doit rester "
      "branchee.",
      s.device, s.browser, s.ip, deskText(keyUID));
}

Result<std::string> mobileApprovalCodePrompt(std::string_view device, std::string_view browser,
                                             std::string_view ip, std::string_view keyUID,
                                             int attempt) {
  DeskDialog atDesk;
  auto typed = askCode(mobileCodePromptText(device, browser, ip, keyUID, attempt),
                       "ZANTO · Code de validation", kMobileDialogTimeout);
  if (!typed) return fail(noAnswerError(typed.error(), "validation mobile annulee"));
  std::string code = normalizeMobileVerificationCode(*typed);
  // The error is not a wrong attempt: mobileSign ends the whole request on it, so five digits
  // typed here never reach the server.
  if (code.empty()) return fail("le code ZANTO doit contenir exactement 6 chiffres");
  return code;
}

Result<bool> mobileApprovalConfirmPrompt(std::string_view device, std::string_view browser,
                                         std::string_view ip, std::string_view keyUID) {
  DeskDialog atDesk;
  auto approved = askApproval(mobileConfirmPromptText(device, browser, ip, keyUID),
                              "ZANTO · Validation mobile", kMobileDialogTimeout);
  if (!approved) return fail(noAnswerError(approved.error(), ""));
  // A refusal is a successful result holding false, so callers must test the result first and then
  // its value.
  return *approved;
}

}  // namespace zanto
