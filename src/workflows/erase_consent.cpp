#include "workflows/erase_consent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/text.h"
#include "core/text_format.h"
#include "desktop/desk.h"
#include "desktop/desk_tasks.h"
#include "os/unique_fd.h"
#include "platform/ports.h"
#include "portable_key/key_file.h"
#include "workflows/desk_dialog.h"
#include "workflows/portable_drive.h"

namespace zanto {
namespace {

struct Entry {
  std::string name;
  bool folder = false;
  bool file = false;  // a regular file, not a link
};

// The folder's entries in name order; nothing when it cannot be listed. A
// link in place of the folder is not followed.
std::optional<std::vector<Entry>> listFolder(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return std::nullopt;
  fd.release();  // closedir closes it
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    Entry entry{name};
    if (::lstat(joinPath(dir, name).c_str(), &st) == 0) {
      entry.folder = S_ISDIR(st.st_mode);
      entry.file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool systemTrace(std::string_view name) {
  static const std::set<std::string_view> traces = {
      ".fseventsd", ".Spotlight-V100",           ".TemporaryItems",
      ".DS_Store",  "System Volume Information", "lost+found"};
  return traces.contains(name);
}

bool keyFile(const std::string& dir, const Entry& e) {
  return e.file && safeKeyFilename(e.name) && parsePortableFile(joinPath(dir, e.name)).has_value();
}

// A Mac keeps a file's attributes on exFAT in "._" and the file's name.
bool attributesOf(std::string_view name, const std::vector<Entry>& entries,
                  const std::set<std::string>& kept) {
  if (!name.starts_with("._")) return false;
  const std::string of(name.substr(2));
  return kept.contains(of) &&
         std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == of; });
}

void addOther(StickContents& c, const std::string& shown) {
  if (c.names.size() < kNamesShown) c.names.push_back(singleLine(shown));
  ++c.count;
}

void addKeyFolder(const std::string& dir, StickContents& c) {
  auto entries = listFolder(dir);
  if (!entries) {
    c.unreadable.push_back(singleLine(dir));
    return;
  }
  std::set<std::string> kept;
  for (const auto& e : *entries)
    if (keyFile(dir, e)) kept.insert(e.name);
  for (const auto& e : *entries) {
    if (kept.contains(e.name) || attributesOf(e.name, *entries, kept) || systemTrace(e.name))
      continue;
    addOther(c, ".zanto/" + e.name + (e.folder ? "/" : ""));
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

void addVolumeContents(const std::string& mount, StickContents& c) {
  auto entries = listFolder(mount);
  if (!entries) {
    c.unreadable.push_back(singleLine(mount));
    return;
  }
  std::set<std::string> kept;
  for (const auto& e : *entries)
    if ((e.file && e.name == kCompanionFilename) || keyFile(mount, e)) kept.insert(e.name);
  for (const auto& e : *entries) {
    if (kept.contains(e.name) || attributesOf(e.name, *entries, kept) || systemTrace(e.name))
      continue;
    if (e.folder && e.name == ".zanto") {
      addKeyFolder(joinPath(mount, e.name), c);
      continue;
    }
    addOther(c, e.name + (e.folder ? "/" : ""));
  }
}

StickContents stickContents(const drive& d) {
  StickContents c;
  auto volumes = platform::drives().volumes(d);
  if (!volumes) {
    c.unreadable.push_back(singleLine(volumes.error().message));
    return c;
  }
  for (const auto& v : *volumes) {
    if (!v.Content) continue;
    if (v.Mount.empty())
      c.unreadable.push_back(singleLine(baseName(v.ID)) + " non monté");
    else
      addVolumeContents(v.Mount, c);
  }
  return c;
}

std::string eraseConsentPrompt(const drive& d, const StickContents& c) {
  std::string text = sprintf("Le Centre ZANTO demande d'effacer le support « %s » (%s) sur %s.\n\n",
                             singleLine(d.Name), d.SizeHuman, platform::thisMachine());
  if (c.count > 0) {
    const bool many = c.count > 1;
    text += sprintf(
        "Il contient %d %s : %s", c.count,
        many ? "éléments qui ne sont pas des ZANTO KEY" : "élément qui n'est pas une ZANTO KEY",
        joined(c.names));
    if (c.count > c.names.size()) {
      const std::size_t more = c.count - c.names.size();
      text += sprintf(" et %d autre%s", more, more > 1 ? "s" : "");
    }
    text += ".\n";
  }
  if (!c.unreadable.empty()) text += "Contenu illisible : " + joined(c.unreadable) + ".\n";
  text +=
      "\nTout ce qu'il contient sera définitivement effacé. Choisissez Effacer seulement si vous "
      "avez préparé ce support pour une nouvelle ZANTO KEY.";
  return text;
}

Status askEraseConsent(const drive& d, const StickContents& contents,
                       std::chrono::milliseconds timeout) {
  Result<std::string> chosen = [&] {
    DeskDialog open;
    return askChoice(eraseConsentPrompt(d, contents), "ZANTO Sorvane", "Effacer", "Annuler",
                     timeout);
  }();
  if (chosen && *chosen == "Effacer") return {};
  const std::string kept = "le support « " + singleLine(d.Name) + " » est conservé";
  if (!chosen && chosen.error().kind == ErrorKind::DeskBusy) return fail(chosen.error());
  if (!chosen && chosen.error().kind == ErrorKind::TimedOut)
    return fail(
        sprintf("effacement non confirmé à temps sur %s : %s", platform::thisMachine(), kept));
  return fail(sprintf("effacement refusé sur %s : %s", platform::thisMachine(), kept));
}

}  // namespace zanto
