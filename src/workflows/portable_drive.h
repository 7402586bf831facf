#pragma once
// The medium that receives a new key: the drive named by the server, or the
// volume of its mount hint, and the writing of the key file with its
// companion text.
#include <string>
#include <string_view>

#include "core/error.h"
#include "media/drives.h"
#include "portable_key/key_file.h"

namespace zanto {

inline constexpr std::string_view kCompanionFilename = "ZANTO-KEY-README.txt";
inline constexpr std::string_view kCompanionText =
    "ZAVORIVA - ZANTO Hardware Security\r\n"
    "Ne supprimez pas le fichier .zanto. La cle privee est chiffree.\r\n";
inline constexpr std::size_t kPortableDocumentMax = 262144;
inline constexpr std::string_view kKeyFileExists =
    "une ZAVORIVA existe deja sous ce nom sur le support USB : elle n'a pas ete remplacee";

// The trimmed and cleaned hint, empty when there is none, as a path under
// `volumes`, the folder where this system has a Mac's /Volumes. It must lie
// under /Volumes (or `volumes`: "volume macOS externe invalide"), also once
// symbolic links are followed, and be an existing directory ("support USB
// non monte ou retire").
Result<std::string> validatePortableMountHint(std::string_view mountHint,
                                              const std::string& volumes);

// The listed drive when it is mounted; otherwise a drive whose mount is the
// hint (PORTABLE MOUNT FALLBACK). Without a hint: the lookup's error, or
// "le support USB n'est pas monte; relancez la detection ou reconnectez le
// support".
Result<drive> resolvePortableDrive(std::string_view diskID, std::string_view mountHint);

// Writes the document (0600, a new file) at the root of the resolved drive's
// mount, and the companion text beside it (0644, failures ignored); the key
// file's path. A file already under that name is never replaced: the same
// document is accepted as written, anything else refused with
// kKeyFileExists. Other failures: "nom de fichier ZAVORIVA invalide",
// "support USB non monte", "fichier ZAVORIVA anormalement volumineux", or a
// file system error.
Result<std::string> writePortablePayload(std::string_view diskID, std::string_view mountHint,
                                         std::string_view filename, const portablePayload& doc);

}  // namespace zanto
