#include "workflows/portable_create.h"

#include "browser_api/pairing.h"
#include "core/constants.h"
#include "core/log.h"
#include "core/text.h"
#include "inventory/observer.h"
#include "inventory/secure_store.h"
#include "platform/ports.h"
#include "portable_key/crypto.h"
#include "workflows/pin_prompt.h"
#include "workflows/portable_drive.h"

namespace zanto {

OJson toJson(const PortablePrepareResult& result) {
  OJson out = OJson::object();
  out["disk_id"] = result.DiskID;
  out["generation_id"] = result.GenerationID;
  out["public_key_spki"] = result.PublicKeySPKI;
  return out;
}

OJson toJson(const PortableFinalizeResult& result) {
  OJson out = OJson::object();
  out["filename"] = result.Filename;
  out["key_uid"] = result.KeyUID;
  out["path"] = result.Path;
  out["trusted"] = result.Trusted;
  return out;
}

Result<PortablePrepareResult> remotePortablePrepare(std::string_view diskID,
                                                    std::string_view mountHint,
                                                    std::string_view owner,
                                                    PortableGenerations& generations) {
  if (diskID.empty()) return fail("support USB non selectionne");
  auto target = resolvePortableDrive(diskID, mountHint);
  if (!target) return fail(target.error());

  logf("PIN PROMPT OPEN mode=create disk=%q owner=%q", target->ID, owner);
  notifyKeyEvent(std::string(kProductName),
                 "Action requise : définissez le PIN de la nouvelle ZANTO KEY.");
  Result<EncryptedKey> sealed = [&]() -> Result<EncryptedKey> {
    auto pin = promptNewPortablePin(owner);
    if (!pin) {
      logf("PIN PROMPT ERROR mode=create disk=%q error=%q", target->ID, pin.error().message);
      return fail(pin.error());
    }
    logf("PIN PROMPT OK mode=create disk=%q", target->ID);
    auto key = generatePrivateKey();
    if (!key) return fail(key.error());
    return encryptPortablePrivate(*key, pin->view());
  }();
  if (!sealed) return fail(sealed.error());

  const std::string id = newGenerationID();
  PortablePrepareResult result{id, encodeB64u(sealed->PublicSPKI), target->ID};
  pendingPortableGeneration record;
  record.DiskID = std::string(diskID);
  record.Mount = target->Mount;
  record.PublicSPKI = std::move(sealed->PublicSPKI);
  record.Payload = std::move(sealed->Payload);
  record.Unlock = Secret(std::move(sealed->Unlock));
  generations.store(id, std::move(record));
  logf("ZAVORIVA GENERATION READY generation=%s disk=%q", id, target->ID);
  return result;
}

Result<PortableFinalizeResult> remotePortableFinalize(std::string_view generationID,
                                                      std::string_view keyUID,
                                                      std::string_view filename,
                                                      const BridgeLink& bridge,
                                                      PortableGenerations& generations) {
  if (generationID.empty() || keyUID.empty() || filename.empty())
    return fail("finalisation ZAVORIVA incomplete");
  auto record = generations.take(std::string(generationID));
  if (!record) return fail("generation ZAVORIVA expiree; recommencez");

  record->Payload.KeyUID = std::string(keyUID);
  auto path = writePortablePayload(record->DiskID, record->Mount, filename, record->Payload);
  if (!path) return fail(path.error());
  std::string origin = bridge.origin();
  if (trimSpace(origin).empty()) origin = pairedOrigin();
  if (auto stored = storeTrust(origin, keyUID, record->Unlock.view()); !stored)
    return fail(sprintf("fichier cree mais approbation locale impossible: %w", stored.error()));
  logf("ZAVORIVA CREATED key=%q path=%q store=%s", keyUID, *path, platform::secureStoreLabel());
  return PortableFinalizeResult{std::string(keyUID), std::string(filename), *path, true};
}

}  // namespace zanto
