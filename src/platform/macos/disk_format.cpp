#include "platform/macos/disk_format.h"

#include <thread>

#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_format.h"
#include "platform/macos/diskutil.h"

namespace zanto {
namespace {

// ^/dev/disk[0-9]+$, matched by hand: the identifier may come from outside,
// and std::regex recurses once per character.
bool wholeDiskID(std::string_view id) {
  constexpr std::string_view prefix = "/dev/disk";
  if (!startsWith(id, prefix) || id.size() == prefix.size()) return false;
  for (char c : id.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

FormatResult failed(std::string output, std::string message) {
  return FormatResult{std::move(output), fail(std::move(message))};
}

// The busy-disk refusal that the fallback can get around, in diskutil's own
// words (its error repeats its output after the exit status).
bool busyDisk(const CommandResult& erase) {
  std::string text = toLowerAscii(erase.output);
  return containsText(text, "-69830") || containsText(text, "requires an unmounted disk");
}

}  // namespace

namespace diskformat {

FormatResult formatMacDrive(const drive& d, const Timeouts& timeouts) {
  if (!wholeDiskID(d.ID)) return failed({}, "invalid macOS disk id");

  command(timeouts.unmountDisk, "diskutil", {"unmountDisk", "force", d.ID});
  CommandResult erase =
      command(timeouts.eraseDisk, "diskutil", {"eraseDisk", "ExFAT", "ZAVORIVA", "GPT", d.ID});
  if (erase.ok()) return FormatResult{erase.output, {}};
  if (!busyDisk(erase)) return FormatResult{erase.output, erase.outcome};

  logf("FORMAT macOS fallback -69830 disk=%q", d.ID);
  std::this_thread::sleep_for(timeouts.fallbackPause);

  auto partition = lastDataPartition(d.ID, timeouts);
  if (!partition)
    return failed(erase.output, sprintf("%v; récupération partition impossible: %w",
                                        erase.outcome.error(), partition.error()));

  command(timeouts.unmountDisk, "diskutil", {"unmountDisk", "force", d.ID});
  command(timeouts.unmount, "diskutil", {"unmount", "force", *partition});
  CommandResult volume =
      command(timeouts.eraseVolume, "diskutil", {"eraseVolume", "ExFAT", "ZAVORIVA", *partition});
  if (!volume.ok())
    return failed(erase.output + "\n" + volume.output,
                  sprintf("formatage macOS de secours échoué sur %s: %w", *partition,
                          volume.outcome.error()));
  command(timeouts.mount, "diskutil", {"mount", *partition});

  std::string combined = erase.output + "\nFallback macOS -69830 appliqué.\n" + volume.output;
  return FormatResult{std::string(trimSpace(combined)), {}};
}

Result<std::string> lastDataPartition(std::string_view diskId, const Timeouts& timeouts) {
  CommandResult r = command(timeouts.list, "diskutil", {"list", std::string(diskId)});
  if (!r.ok()) return fail(r.outcome.error());
  auto names = diskutil::parsePartitionNames(r.output);
  if (names.empty()) return fail("aucune partition macOS détectée après création de la table GPT");
  return names.back();
}

}  // namespace diskformat

FormatResult formatMacDrive(const drive& d) {
  return diskformat::formatMacDrive(d, {});
}

Result<std::string> macLastDataPartition(std::string_view diskId) {
  return diskformat::lastDataPartition(diskId, {});
}

}  // namespace zanto
