#pragma once
// The PIN dialogs at the desk: the PIN of an existing key (asked once per
// Mac, then the key is trusted) and the new PIN of a key being created.
// PINs come back as Secrets.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace zanto {

// "ZAVORIVA", or "ZAVORIVA - " and the hint as a desk text shows it
// (deskText) when the hint is not blank.
std::string pinLabel(std::string_view hint);

// Writes the prompt and reads one line from standard input, trimmed.
Secret promptSecretLine(std::string_view prompt);

// The PIN of an existing key. "approbation PIN annulee" when the dialog
// fails; an empty answer falls back to the console, where an empty line
// gives "PIN vide".
Result<Secret> promptPinLocal(std::string_view labelHint);

// A new PIN, typed twice. "creation PIN annulee", "confirmation PIN
// annulee", "les deux PIN ZAVORIVA ne correspondent pas", "le PIN ZAVORIVA
// doit contenir au moins 8 caracteres".
Result<Secret> promptNewPortablePin(std::string_view owner);

}  // namespace zanto
