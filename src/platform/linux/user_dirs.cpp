#include "platform/linux/user_dirs.h"

#include "core/state_dir.h"
#include "core/text.h"

namespace zanto::platform::freedesktop {
namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The value of one `NAME="VALUE"` line as the shell would read it, or nothing
// when the line sets something else or is not of that form.
std::optional<std::string> quotedValue(std::string_view line, std::string_view name) {
  line = trimSpace(line);
  if (!line.starts_with(name)) return std::nullopt;
  line = trimSpace(line.substr(name.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = trimSpace(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '"') return value;
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::string> userDirFrom(std::string_view fileText, std::string_view name,
                                       std::string_view home) {
  const std::string_view ownHome = withoutTrailingSlashes(home);
  std::optional<std::string> found;
  for (auto line : splitLines(fileText)) {
    auto value = quotedValue(line, name);
    if (!value) continue;
    std::string_view v = *value;
    std::string path;
    for (std::string_view variable : {"$HOME", "${HOME}"}) {
      if (!v.starts_with(variable)) continue;
      const std::string_view rest = v.substr(variable.size());
      if (!rest.empty() && rest.front() != '/') continue;
      if (!ownHome.empty()) path = std::string(ownHome) + std::string(rest);
      break;
    }
    if (path.empty() && v.starts_with('/')) path = std::string(v);
    if (path.empty()) continue;  // relative, or under an unknown home
    found = std::string(withoutTrailingSlashes(path));
  }
  if (found && *found == ownHome) return std::nullopt;
  return found;
}

UserFolders xdgUserFolders(std::string_view configBase, std::string_view home) {
  if (trimSpace(home).empty()) return {};
  const std::string base(withoutTrailingSlashes(home));
  // A file that cannot be read names nothing: the defaults hold.
  const auto text = readWholeFile(joinPath(configBase, "user-dirs.dirs"));
  const std::string_view file = text ? std::string_view(*text) : std::string_view();
  return {userDirFrom(file, "XDG_DOWNLOAD_DIR", base).value_or(joinPath(base, "Downloads")),
          userDirFrom(file, "XDG_DESKTOP_DIR", base).value_or(joinPath(base, "Desktop"))};
}

}  // namespace zanto::platform::freedesktop
