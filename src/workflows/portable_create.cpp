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

namespace {

std::string createTaskTitle(std::string_view owner, const drive& target) {
  const std::string on = " sur « " + singleLine(target.Name) + " »";
  if (trimSpace(owner).empty()) return "Création d'une ZANTO KEY" + on;
  return "Création de la ZANTO KEY de " + singleLine(owner) + on;
}

constexpr std::string_view kTaskFailedStep = "Échec";

}  // namespace

Result<PortablePrepareResult> remotePortablePrepare(std::string_view diskID,
                                                    std::string_view mountHint,
                                                    std::string_view owner,
                                                    PortableGenerations& generations,
                                                    DeskTasks& tasks) {
  if (diskID.empty()) return fail("support USB non selectionne");
  auto target = resolvePortableDrive(diskID, mountHint);
  if (!target) return fail(target.error());

  logf("PIN PROMPT OPEN mode=create disk=%q owner=%q", target->ID, owner);
  notifyKeyEvent(std::string(kProductName),
                 "Action requise : définissez le PIN de la nouvelle ZANTO KEY.");
  // The notice above announces it.
  const std::uint64_t task =
      tasks.start({.kind = kTaskCreate,
                   .title = createTaskTitle(owner, *target),
                   .step = "Fenêtre PIN ouverte sur " + std::string(platform::thisMachine()) +
                           " : choisissez le PIN de la nouvelle clé",
                   .announce = false});
  Result<EncryptedKey> sealed = [&]() -> Result<EncryptedKey> {
    auto pin = promptNewPortablePin(owner);
    if (!pin) {
      logf("PIN PROMPT ERROR mode=create disk=%q error=%q", target->ID, pin.error().message);
      return fail(pin.error());
    }
    logf("PIN PROMPT OK mode=create disk=%q", target->ID);
    tasks.step(task, "Génération de la clé");
    auto key = generatePrivateKey();
    if (!key) return fail(key.error());
    return encryptPortablePrivate(*key, pin->view());
  }();
  if (!sealed) {
    tasks.finish(task, false, std::string(kTaskFailedStep), sealed.error().message);
    return fail(sealed.error());
  }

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
  tasks.wait(task, "Clé générée : en attente du Centre ZANTO pour l'écrire sur le support", id,
             std::chrono::duration_cast<std::chrono::seconds>(kGenerationLifetime),
             "generation ZAVORIVA expiree; recommencez");
  return result;
}

Result<PortableFinalizeResult> remotePortableFinalize(
    std::string_view generationID, std::string_view keyUID, std::string_view filename,
    const BridgeLink& bridge, PortableGenerations& generations, DeskTasks& tasks) {
  if (generationID.empty() || keyUID.empty() || filename.empty())
    return fail("finalisation ZAVORIVA incomplete");
  // The preparation's task, or one of its own when the server finalises a
  // generation this agent's tasks do not know.
  const std::uint64_t task = tasks.running(kTaskCreate, generationID).value_or(0);
  const std::uint64_t id =
      task ? task
           : tasks.start({.kind = kTaskCreate,
                          .title = "Écriture de la ZANTO KEY " + singleLine(keyUID),
                          .step = "Demandée par le Centre ZANTO"});
  auto failed = [&](const Error& error) -> Result<PortableFinalizeResult> {
    tasks.finish(id, false, std::string(kTaskFailedStep), error.message);
    return fail(error);
  };
  auto record = generations.take(std::string(generationID));
  if (!record) return failed(Error("generation ZAVORIVA expiree; recommencez"));

  tasks.step(id, "Écriture de la clé " + singleLine(keyUID) + " sur le support");
  record->Payload.KeyUID = std::string(keyUID);
  auto path = writePortablePayload(record->DiskID, record->Mount, filename, record->Payload);
  if (!path) return failed(path.error());
  std::string origin = bridge.origin();
  if (trimSpace(origin).empty()) origin = pairedOrigin();
  if (auto stored = storeTrust(origin, keyUID, record->Unlock.view()); !stored)
    return failed(
        Error(sprintf("fichier cree mais approbation locale impossible: %w", stored.error())));
  logf("ZAVORIVA CREATED key=%q path=%q store=%s", keyUID, *path, platform::secureStoreLabel());
  tasks.finish(id, true,
               "ZANTO KEY " + singleLine(keyUID) + " écrite et approuvée sur " +
                   std::string(platform::thisMachine()),
               "");
  return PortableFinalizeResult{std::string(keyUID), std::string(filename), *path, true};
}

}  // namespace zanto
