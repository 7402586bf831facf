#pragma once
// Bootstrap files "zanto-pair.json": where they are looked for, which one
// is used, and how a used one is retired.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bootstrap_record.h"
#include "core/clock.h"

namespace zanto {

inline constexpr std::string_view kBootstrapFileName = "zanto-pair.json";

// The places that feed the candidate list; an empty one is left out.
struct BootstrapPlaces {
  std::string executable;  // absolute path of the running program
  std::string stateDir;
  std::string workingDir;
  // The desktop's own folders (platform::UserFolders).
  std::string downloadsDir;
  std::string desktopDir;
};

// The ordered candidates for these places: beside the program, its parent
// and three levels up (the folder that holds an application bundle), the
// state directory, the working directory, then the downloads folder and
// the desktop folder and each of their direct subfolders (by byte order of name) that holds one.
std::vector<std::string> bootstrapCandidatesFor(const BootstrapPlaces& places);

// The candidates for this process.
std::vector<std::string> bootstrapConfigCandidates();

struct BootstrapFile {
  remoteBootstrapConfig config;
  std::string path;
};

// The first valid, unexpired record among the candidates. Expired or
// undatable files are deleted on the way; invalid ones are left alone.
std::optional<BootstrapFile> loadBootstrapConfig(Clock& clock = systemClock());

// Deletes a used file (renamed to "<path>.used" when it cannot be deleted);
// a blank path does nothing.
void consumeBootstrapFile(std::string_view path);

// A file that anyone could drop (a browser saves downloads without asking)
// must not move a paired agent to another server: the desk user decides, in
// a dialog that names both origins in full. Keeping the current server is
// the default, the cancel button and what a time-out means.
inline constexpr std::chrono::milliseconds kServerSwitchTimeout{120'000};
inline constexpr std::string_view kSetAsideSuffix = ".refused";

enum class ServerSwitchAnswer { Switch, Refused, Unanswered };

// The dialog's texts, the origins and the file's path in them as desk texts
// (deskText): a folder name cannot add lines of its own.
std::string serverSwitchPrompt(std::string_view current, std::string_view proposed,
                               std::string_view file);
std::string keepServerButton(std::string_view current);
std::string useServerButton(std::string_view proposed);

// Shows the dialog (in its turn on the desk) and reads the choice.
ServerSwitchAnswer askServerSwitch(std::string_view current, std::string_view proposed,
                                   std::string_view file, std::chrono::milliseconds timeout);

// A refused or unanswered file is renamed to "<path>.refused" (not deleted)
// and logged once. One that cannot be renamed is remembered for the life of
// the process, so its dialog is not shown again.
void setBootstrapFileAside(std::string_view path, std::string_view proposed,
                           std::string_view current, ServerSwitchAnswer answer);
bool bootstrapFileSetAside(std::string_view path, std::string_view proposed);

}  // namespace zanto
