#pragma once
// The two dialogs of a mobile approval: the 6-digit code shown on the
// requesting phone, then the approval of the connection.
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto {

// Blanks and "-" removed; six ASCII digits, or empty.
std::string normalizeMobileVerificationCode(std::string_view text);

// The dialogs' texts, the server's values in them as desk texts (deskText);
// blank device, browser and address show as "Appareil mobile", "Navigateur"
// and "non disponible", an attempt below 1 as 1.
std::string mobileCodePromptText(std::string_view device, std::string_view browser,
                                 std::string_view ip, std::string_view keyUID, int attempt);
std::string mobileConfirmPromptText(std::string_view device, std::string_view browser,
                                    std::string_view ip, std::string_view keyUID);

// The six digits typed; "validation mobile annulee" when the dialog is
// cancelled, times out or fails, "le code ZANTO doit contenir exactement 6
// chiffres" for any other text.
Result<std::string> mobileApprovalCodePrompt(std::string_view device, std::string_view browser,
                                             std::string_view ip, std::string_view keyUID,
                                             int attempt);

// Whether the user pressed "Autoriser"; a failed dialog is a refusal. The
// error is the busy desk's.
Result<bool> mobileApprovalConfirmPrompt(std::string_view device, std::string_view browser,
                                         std::string_view ip, std::string_view keyUID);

}  // namespace zanto
