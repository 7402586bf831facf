#pragma once
// A new portable key in two server commands: "portable_prepare" asks the
// future owner for a new PIN at the desk, generates the key pair and seals
// it, held as a pending generation; "portable_finalize" names it, writes
// the key file onto the chosen medium and trusts the key on this Mac. The
// PIN never leaves the Mac.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "desktop/desk_tasks.h"
#include "workflows/bridge_link.h"
#include "workflows/portable_generations.h"

namespace zanto {

struct PortablePrepareResult {
  std::string GenerationID;
  std::string PublicKeySPKI;  // base64url of the DER SubjectPublicKeyInfo
  std::string DiskID;         // the resolved drive's identifier
};

// {"disk_id", "generation_id", "public_key_spki"}, members sorted.
OJson toJson(const PortablePrepareResult& result);

struct PortableFinalizeResult {
  std::string KeyUID;
  std::string Filename;
  std::string Path;
  bool Trusted = true;
};

// {"filename", "key_uid", "path", "trusted"}, members sorted.
OJson toJson(const PortableFinalizeResult& result);

// Failures: "support USB non selectionne", those of the drive resolution,
// of the PIN dialogs, and of the key generation.
// The desk sees it as a task: the PIN window, the key made, then waiting
// for the server to name it.
Result<PortablePrepareResult> remotePortablePrepare(
    std::string_view diskID, std::string_view mountHint, std::string_view owner,
    PortableGenerations& generations = portableGenerations(), DeskTasks& tasks = deskTasks());

// Trust goes under the server's origin, or the paired origin when no server
// is configured. Failures: "finalisation ZAVORIVA incomplete" (the
// generation stays), "generation ZAVORIVA expiree; recommencez", those of
// the key file writing, and "fichier cree mais approbation locale
// impossible: " with the store's message. Any failure after the lookup
// consumes the generation.
// The task of the preparation goes on: writing the key, then done or failed.
Result<PortableFinalizeResult> remotePortableFinalize(
    std::string_view generationID, std::string_view keyUID, std::string_view filename,
    const BridgeLink& bridge, PortableGenerations& generations = portableGenerations(),
    DeskTasks& tasks = deskTasks());

}  // namespace zanto
