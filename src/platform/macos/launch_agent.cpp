#include "platform/macos/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/command.h"
#include "core/durable_file.h"
#include "core/state_dir.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "os/paths.h"
#include "platform/macos/mac_desktop.h"

namespace zanto {
namespace {

struct AgentFiles {
  std::string folder;
  std::string current;
  std::string predecessor;
  std::string log;
};

AgentFiles agentFiles(const std::string& home) {
  AgentFiles f;
  f.folder = joinPath(home, "Library/LaunchAgents");
  f.current = joinPath(f.folder, kLaunchAgentFile);
  f.predecessor = joinPath(f.folder, kPredecessorLaunchAgentFile);
  f.log = joinPath(home, "Library/Logs/ZANTO-Sorvane.log");
  return f;
}

AutoStartResult failed(Error error) {
  return AutoStartResult{false, std::string(kAutoStartMethod), fail(std::move(error))};
}

AutoStartResult noHome() {
  return failed(Error("$HOME is not defined"));
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool launcherInstalled(const AutoStartPaths& paths) {
  return !paths.launcher.empty() && isDirectory(paths.launcher);
}

// launchctl only ever gets a chance: its outcome and time-outs are ignored.
void unload(const std::string& plist) {
  (void)command(kLaunchctlTimeout, "launchctl", {"unload", plist});
}

// Each missing level with 0700, as the LaunchAgents folder should be.
Status makeFolder(const std::string& folder) {
  // Keeps an absolute path absolute, while a relative one starts empty. For "/a/b" the loop
  // creates "/a" and then "/a/b".
  std::string partial = folder.starts_with('/') ? "/" : "";
  for (const auto& piece : std::filesystem::path(folder)) {
    std::string name = piece.string();
    if (name.empty() || name == "/") continue;
    partial = partial.empty() || partial == "/" ? partial + name : partial + "/" + name;
    // An existing level is accepted and keeps its mode. EEXIST also comes back for a plain file,
    // hence the directory check after the loop.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(sysError("mkdir", partial, errno));
  }
  if (!isDirectory(folder)) return fail(sysError("mkdir", folder, ENOTDIR));
  return {};
}

// A path found in the file as written (escaped) or as a plain substring.
bool mentions(std::string_view text, const std::string& path) {
  return containsText(text, path) || containsText(text, xmlEscape(path));
}

}  // namespace

AutoStartPaths currentAutoStartPaths() {
  AutoStartPaths paths;
  std::string home = platform::homeDir();
  // A home of blanks alone counts as unknown; any other value is stored untrimmed.
  if (!trimSpace(home).empty()) paths.home = home;
  paths.launcher = macLauncherAppPath();
  paths.executable = runningExecutablePath();
  return paths;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(const std::vector<std::string>& programArguments,
                             std::string_view logPath) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>";
  out += kLaunchAgentLabel;
  out += "</string>\n<key>ProgramArguments</key><array>";
  // Each argument gets its own string element, so a path with blanks stays one argument without
  // quoting.
  for (const auto& arg : programArguments) out += "<string>" + xmlEscape(arg) + "</string>";
  out += "</array>\n<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n";
  const std::string log = xmlEscape(logPath);
  out += "<key>StandardOutPath</key><string>" + log +
         "</string><key>StandardErrorPath</key><string>" + log + "</string>\n";
  out += "</dict></plist>";
  return out;
}

AutoStartResult setAutoStart(bool enable, const AutoStartPaths& paths) {
  if (paths.home.empty()) return noHome();
  const AgentFiles files = agentFiles(paths.home);
  unload(files.predecessor);
  ::unlink(files.predecessor.c_str());

  if (!enable) {
    unload(files.current);
    if (::unlink(files.current.c_str()) != 0 && errno != ENOENT)
      return failed(Error(sysError("remove", files.current, errno)));
    return AutoStartResult{false, std::string(kAutoStartMethod), {}};
  }

  if (auto made = makeFolder(files.folder); !made) return failed(made.error());
  std::vector<std::string> arguments;
  std::string_view method;
  if (launcherInstalled(paths)) {
    arguments = {"/usr/bin/open", "-g", paths.launcher, "--args", "--autostart"};
    method = kAutoStartMethodApplication;
  } else {
    if (paths.executable.empty()) return failed(Error("cannot find executable path"));
    arguments = {paths.executable, "--autostart"};
    method = kAutoStartMethodEngine;
  }
  if (auto written = writeFileDurably(files.current, launchAgentPlist(arguments, files.log), 0600);
      !written)
    return failed(written.error());
  return AutoStartResult{true, std::string(method), {}};
}

AutoStartResult autoStartStatus(const AutoStartPaths& paths) {
  if (paths.home.empty()) return noHome();
  const AgentFiles files = agentFiles(paths.home);
  auto text = readWholeFile(files.current);
  if (!text) {
    struct stat st {};
    if (::lstat(files.current.c_str(), &st) != 0 && errno == ENOENT) {
      if (::lstat(files.predecessor.c_str(), &st) == 0) return setAutoStart(true, paths);
      return AutoStartResult{false, std::string(kAutoStartMethod), {}};
    }
    return failed(text.error());
  }
  const bool engineNamed = !paths.executable.empty() && mentions(*text, paths.executable);
  if (launcherInstalled(paths)) {
    if (mentions(*text, paths.launcher) && containsText(*text, "--autostart"))
      return AutoStartResult{true, std::string(kAutoStartMethodApplication), {}};
    if (engineNamed || containsText(*text, kEngineInLauncher)) return setAutoStart(true, paths);
  }
  return AutoStartResult{engineNamed, std::string(kAutoStartMethod), {}};
}

}  // namespace zanto
