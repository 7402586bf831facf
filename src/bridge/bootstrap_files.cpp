#include "bridge/bootstrap_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/text_format.h"
#include "desktop/desk.h"
#include "platform/ports.h"

namespace zanto {
namespace {

// A record is a few hundred bytes; a larger file in Downloads is not one and
// is not read into memory on every pairing attempt.
constexpr std::size_t kMaxBootstrapFileSize = 64 * 1024;

// Keeps the first position of a path and drops blanks and repeats, so a program started from its
// own folder has that folder listed once. Paths are compared as text.
void addCandidate(std::vector<std::string>& list, std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty() || std::find(list.begin(), list.end(), p) != list.end()) return;
  list.push_back(std::move(p));
}

// Every <folder>/<subfolder>/zanto-pair.json that exists, by subfolder name.
// A subfolder that is a link is passed over: it may lead out of the folder,
// and a file found there would be renamed or deleted where it lies.
std::vector<std::string> subfolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string subfolder = joinPath(folder, name);
    struct stat st {};
    if (::lstat(subfolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string candidate = joinPath(subfolder, kBootstrapFileName);
    if (::lstat(candidate.c_str(), &st) == 0) out.push_back(std::move(candidate));
  }
  return out;
}

// The file itself, never what a link at its place points to.
std::optional<std::string> readSmallFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readWholeFile(path, kMaxBootstrapFileSize, FollowLinks::No);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<std::string> bootstrapCandidatesFor(const BootstrapPlaces& places) {
  std::vector<std::string> list;
  if (!trimSpace(places.executable).empty()) {
    std::string dir = dirName(cleanPath(places.executable));
    addCandidate(list, joinPath(dir, kBootstrapFileName));
    addCandidate(list, joinPath(cleanPath(dir + "/.."), kBootstrapFileName));
    addCandidate(list, joinPath(cleanPath(dir + "/../../.."), kBootstrapFileName));
  }
  if (!trimSpace(places.stateDir).empty())
    addCandidate(list, joinPath(places.stateDir, kBootstrapFileName));
  if (!trimSpace(places.workingDir).empty())
    addCandidate(list, joinPath(places.workingDir, kBootstrapFileName));
  for (const std::string* folder : {&places.downloadsDir, &places.desktopDir}) {
    if (trimSpace(*folder).empty()) continue;
    addCandidate(list, joinPath(*folder, kBootstrapFileName));
    for (const auto& p : subfolderFiles(*folder)) addCandidate(list, p);
  }
  return list;
}

std::vector<std::string> bootstrapConfigCandidates() {
  BootstrapPlaces places;
  places.executable = runningExecutablePath();
  places.stateDir = stateRootDir();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) places.workingDir = cwd.string();
  platform::UserFolders folders = platform::desktop().userFolders();
  places.downloadsDir = std::move(folders.downloads);
  places.desktopDir = std::move(folders.desktop);
  return bootstrapCandidatesFor(places);
}

std::optional<BootstrapFile> loadBootstrapConfig(Clock& clock) {
  for (const auto& path : bootstrapConfigCandidates()) {
    auto text = readSmallFile(path);
    if (!text) continue;
    auto record = parseBootstrapRecord(*text);
    // A file that is unreadable or invalid does not end the search; the next candidate is tried.
    if (!record) continue;
    if (bootstrapExpired(*record, clock.now())) {
      ::unlink(path.c_str());
      continue;
    }
    return BootstrapFile{std::move(*record), path};
  }
  return std::nullopt;
}

namespace {

// Files that could not be renamed aside, by path and the origin they name.
struct SetAside {
  // Guards files; both functions that touch the set take it first.
  std::mutex mutex;
  std::set<std::string, std::less<>> files;
};
SetAside& setAside() {
  static SetAside s;
  return s;
}
// The origin is part of the key, so another file at the same path that names a different server is
// still put to the user.
std::string setAsideKey(std::string_view path, std::string_view proposed) {
  return std::string(path) + '\n' + std::string(proposed);
}

}  // namespace

std::string serverSwitchPrompt(std::string_view current, std::string_view proposed,
                               std::string_view file) {
  return sprintf(
      "Un fichier d'appairage demande de relier ZANTO Sorvane a un autre serveur ZANTO.\n\n"
      "Serveur actuel : %s\nNouveau serveur : %s\nFichier : %s\n\nNe choisissez le nouveau "
      "serveur que si vous venez de telecharger ce fichier vous-meme depuis votre page ZANTO. "
      "Sans reponse, le serveur actuel est conserve.",
      deskText(current), deskText(proposed), deskText(file));
}

std::string keepServerButton(std::string_view current) {
  return "Conserver " + deskText(current);
}

std::string useServerButton(std::string_view proposed) {
  return "Utiliser " + deskText(proposed);
}

ServerSwitchAnswer askServerSwitch(std::string_view current, std::string_view proposed,
                                   std::string_view file, std::chrono::milliseconds timeout) {
  const std::string use = useServerButton(proposed);
  auto chosen = askChoice(serverSwitchPrompt(current, proposed, file), "ZANTO Sorvane", use,
                          keepServerButton(current), timeout);
  if (chosen) return *chosen == use ? ServerSwitchAnswer::Switch : ServerSwitchAnswer::Refused;
  return chosen.error().kind == ErrorKind::Cancelled ? ServerSwitchAnswer::Refused
                                                     : ServerSwitchAnswer::Unanswered;
}

void setBootstrapFileAside(std::string_view path, std::string_view proposed,
                           std::string_view current, ServerSwitchAnswer answer) {
  const std::string from(path);
  std::string aside = from + std::string(kSetAsideSuffix);
  // The new name is not one the search looks for, so the dialog does not come back. If the rename
  // fails, the set takes over that role and the log shows an empty aside.
  if (std::rename(from.c_str(), aside.c_str()) != 0) {
    std::lock_guard lock(setAside().mutex);
    setAside().files.insert(setAsideKey(path, proposed));
    aside.clear();
  }
  logf("AUTO PAIR BOOTSTRAP SET ASIDE file=%q aside=%q origin=%q current=%q reason=%s", from, aside,
       proposed, current, answer == ServerSwitchAnswer::Refused ? "refused" : "unanswered");
}

// True only for files whose rename failed; one that was renamed is not recorded.
bool bootstrapFileSetAside(std::string_view path, std::string_view proposed) {
  std::lock_guard lock(setAside().mutex);
  return setAside().files.contains(setAsideKey(path, proposed));
}

void consumeBootstrapFile(std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return;
  // A used file left under its own name would be found by the next search, hence the rename when
  // it cannot be deleted.
  if (::unlink(p.c_str()) == 0) {
    logf("AUTO PAIR BOOTSTRAP REMOVED file=%q", p);
    return;
  }
  (void)std::rename(p.c_str(), (p + ".used").c_str());
}

}  // namespace zanto
