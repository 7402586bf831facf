#include "platform/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/durable_file.h"
#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"

namespace zanto::platform::freedesktop {
namespace {

AutoStartResult failed(Error error) {
  return AutoStartResult{false, std::string(kXdgAutoStartMethod), fail(std::move(error))};
}

std::string entryPath(const AutostartPlace& place) {
  return joinPath(place.folder, kAutostartEntryFile);
}

// Success is judged by what stands at the path afterwards, not by the creation call. A link to a
// directory passes, since stat follows it; a plain file in the way fails, with ENOTDIR when
// creation itself reported no error.
Status makeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(sysError("mkdir", folder, ec ? ec.value() : ENOTDIR));
  return {};
}

// A line of the entry that turns it off: the desktop skips hidden entries
// and those its own switch disabled.
bool switchedOff(std::string_view text) {
  for (auto line : splitLines(text)) {
    // The whole trimmed line must match, so a commented "#Hidden=true" does not switch the entry
    // off.
    line = trimSpace(line);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

}  // namespace

std::string desktopExec(const std::vector<std::string>& arguments) {
  // GLib looks for the program named first as Exec spells it, before "%%"
  // reads as "%", and refuses the entry when that path holds "%": such a
  // program is started by the shell, which gets its path as an argument.
  std::vector<std::string> words;
  if (!arguments.empty() && arguments.front().find('%') != std::string::npos)
    words = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string exec;
  for (const auto& arg : words) {
    if (!exec.empty()) exec += ' ';
    const bool plain =
        !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
    std::string word;
    if (plain) {
      word = arg;
    } else {
      word = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
        word += c;
      }
      word += "\"";
    }
    // A literal percent sign is doubled; then the string value's own escapes.
    for (char c : word) {
      if (c == '%')
        exec += "%%";
      else if (c == '\\')
        exec += "\\\\";
      else if (c == '\n')
        exec += "\\n";
      else
        exec += c;
    }
  }
  return exec;
}

std::string autostartEntry(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZANTO Sorvane\n"
         "Comment=Clés portables ZANTO\n"
         "Exec=" +
         desktopExec({std::string(executable), "--autostart"}) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartPlace currentAutostartPlace() {
  return AutostartPlace{joinPath(userConfigBase(), "autostart"), runningExecutablePath()};
}

AutoStartResult xdgSetAutoStart(bool enable, const AutostartPlace& place) {
  const std::string path = entryPath(place);
  if (!enable) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return failed(Error(sysError("remove", path, errno)));
    return AutoStartResult{false, std::string(kXdgAutoStartMethod), {}};
  }
  if (place.executable.empty()) return failed(Error("cannot find executable path"));
  if (auto made = makeFolder(place.folder); !made) return failed(made.error());
  if (auto written = writeFileDurably(path, autostartEntry(place.executable), 0600); !written)
    return failed(written.error());
  return AutoStartResult{true, std::string(kXdgAutoStartMethodEngine), {}};
}

AutoStartResult xdgAutoStartStatus(const AutostartPlace& place) {
  const std::string path = entryPath(place);
  auto text = readWholeFile(path);
  if (!text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      return AutoStartResult{false, std::string(kXdgAutoStartMethod), {}};
    return failed(text.error());
  }
  const bool ours =
      !place.executable.empty() && (containsText(*text, place.executable) ||
                                    containsText(*text, desktopExec({place.executable})));
  return AutoStartResult{ours && !switchedOff(*text), std::string(kXdgAutoStartMethod), {}};
}

}  // namespace zanto::platform::freedesktop
