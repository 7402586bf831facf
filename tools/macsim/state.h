#pragma once
// The simulated Mac's state: everything lives under $HOME/.macsim, so a test
// or a demo gets a Mac of its own just by choosing HOME. Several tool runs
// may overlap (the agent queries disks concurrently): every read-modify-write
// holds one flock on a lock file, and every file is replaced by rename.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace macsim {

using Json = nlohmann::ordered_json;

// $HOME/.macsim; exits with a message when HOME is not set.
std::string root();
std::string statePath(std::string_view name);
// The simulated /Volumes folder.
std::string volumesDir();
// Maps a macOS absolute path (/Volumes/X) to its place in the simulated Mac;
// a path already inside the simulated Mac is returned unchanged.
std::string hostPath(std::string_view macPath);

class Lock {
 public:
  explicit Lock(bool exclusive = true);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// Reads a JSON file; a missing or unreadable file gives the fallback.
Json readJson(const std::string& path, Json fallback);
// Writes through a temporary file and rename, with the given mode; a write
// that fails (a full disk) leaves the file as it was and ends the tool.
void writeJson(const std::string& path, const Json& value, unsigned mode = 0644);
void writeText(const std::string& path, std::string_view text, unsigned mode = 0644);
// The same, giving back the errno of a failure instead (0 when written).
int tryWriteJson(const std::string& path, const Json& value, unsigned mode = 0644);
int tryWriteText(const std::string& path, std::string_view text, unsigned mode = 0644);
// Appends one line (a line feed is added) in a single write.
void appendLine(const std::string& path, std::string_view line, unsigned mode = 0644);
std::vector<std::string> readLines(const std::string& path);

// Records one tool run: its name and arguments as a JSON array line.
void recordCall(std::string_view tool, const std::vector<std::string>& args);

// Global failure switches (faults.json): name -> value.
Json faults();
std::string faultValue(std::string_view name);

// Whether a tool-wide switch value ("all", "1" or a comma-separated list of
// verbs) applies to a run with these arguments.
bool faultMatches(const std::string& value, const std::vector<std::string>& args);

// Blocks until killed (the agent's time-out ends a hanging tool) or until
// the process that ran the tool is gone.
[[noreturn]] void hangForever();
// Sleeps for the "<tool>-delay" switch, in milliseconds, when set.
void applyDelay(std::string_view tool);

// Decimal sizes as diskutil prints them: "16.0 GB", "209.7 MB".
std::string diskSizeText(long long bytes);
std::string newUUID();

// Entry points of the stand-ins and the verbs.
int diskutilMain(const std::vector<std::string>& args);
int securityMain(const std::vector<std::string>& args);
int osascriptMain(const std::vector<std::string>& args);
int launchctlMain(const std::vector<std::string>& args);
int openMain(const std::vector<std::string>& args);
int ioregMain(const std::vector<std::string>& args);
int sysctlMain(const std::vector<std::string>& args);
int swVersMain(const std::vector<std::string>& args);
int verbMain(const std::vector<std::string>& args);

// Verbs that the tool files own.
int plugVerb(const std::vector<std::string>& args);
int unplugVerb(const std::vector<std::string>& args);
int disksVerb(const std::vector<std::string>& args);
int keychainVerb(std::string_view verb, const std::vector<std::string>& args);
int answerVerb(const std::vector<std::string>& args);
int notificationsVerb(const std::vector<std::string>& args);
int dialogsVerb(const std::vector<std::string>& args);
int quitsVerb(const std::vector<std::string>& args);
int machineVerb(const std::vector<std::string>& args);
int appVerb(const std::vector<std::string>& args);
int trustVerb(std::string_view verb, const std::vector<std::string>& args);

// The disk model lives in disks.json; init seeds it.
void seedDisks();
void seedMachine();

}  // namespace macsim
