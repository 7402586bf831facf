// macsim: a small simulated Mac for tests and demos. One program answers as
// diskutil, security, osascript, launchctl, open, ioreg, sysctl and sw_vers
// (chosen by the name it was started under) and, as "macsim <verb>", lets a
// test plug disks, queue dialog answers and read back what the tools saw.
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace fs = std::filesystem;

namespace macsim {
namespace {

// Pairs the absolute path a tool has on a Mac with its bare name. initVerb places a link for it by
// putting root() in front of macPath.
struct ToolLink {
  const char* macPath;
  const char* name;
};

// The last part of each path must also have an entry in the tools table in main. A link without
// one would fall through to verbMain, which would take the tool's first argument for a macsim
// verb.
constexpr ToolLink kTools[] = {
    {"/usr/sbin/diskutil", "diskutil"},  {"/usr/bin/security", "security"},
    {"/usr/bin/osascript", "osascript"}, {"/bin/launchctl", "launchctl"},
    {"/usr/bin/open", "open"},           {"/usr/sbin/ioreg", "ioreg"},
    {"/usr/sbin/sysctl", "sysctl"},      {"/usr/bin/sw_vers", "sw_vers"},
};

// Reads the link the kernel keeps to the running executable, so the answer is the binary itself
// even when the process was started through one of the tool links. Gives an empty string when that
// link cannot be read.
std::string selfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

// Points link at target, replacing whatever is there, through a rename so
// that a concurrent init never sees the link missing.
void placeLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  // Reading fails when nothing is there or when the path is not a symbolic link. Both cases go on
  // to the replacement below; only a link that already holds the wanted target returns early.
  auto current = fs::read_symlink(link, ec);
  if (!ec && current == target) return;
  // The temporary name sits beside the link, because a rename replaces atomically only within one
  // file system. With process 412, a link ending in usr/bin/open is first built as
  // usr/bin/open.tmp.412.
  std::string tmp = fmt::format("{}.tmp.{}", link, ::getpid());
  // A leftover from an earlier process with the same number would make create_symlink fail.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) {
    std::fprintf(stderr, "macsim: cannot link %s: %s\n", link.c_str(), ec.message().c_str());
    return;
  }
  fs::rename(tmp, link, ec);
}

int initVerb() {
  std::string self = selfPath();
  if (self.empty()) {
    std::fputs("macsim: cannot tell where macsim itself is\n", stderr);
    return 1;
  }
  // Held until the verb returns, so the links, the seeded state and the keychain file are laid
  // down as one step for others that take the lock.
  Lock lock;
  std::error_code ec;
  fs::create_directories(volumesDir(), ec);
  for (const auto& t : kTools) placeLink(self, root() + t.macPath);
  // The start-up volume appears in /Volumes as a link to the root, as on a Mac.
  placeLink("..", volumesDir() + "/Macintosh HD");
  seedDisks();
  seedMachine();
  // Written only when the file is missing, so a second init keeps the items already stored.
  std::string keychain = statePath("keychain.json");
  if (!fs::exists(keychain)) writeJson(keychain, Json{{"items", Json::array()}}, 0600);
  return 0;
}

int callsVerb(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--clear") {
    Lock lock;
    writeText(statePath("calls.log"), "");
    return 0;
  }
  // Reading passes false to the lock, as the other verbs that only list a log do; clearing above
  // takes the default.
  Lock lock(false);
  for (const auto& line : readLines(statePath("calls.log"))) std::printf("%s\n", line.c_str());
  return 0;
}

int faultVerb(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "list") {
    Json f = faults();
    // Strings are printed bare and other JSON values in their JSON form, so a hand-edited number
    // or boolean in the file still lists.
    for (auto it = f.begin(); it != f.end(); ++it)
      std::printf("%s=%s\n", it.key().c_str(),
                  it->is_string() ? it->get<std::string>().c_str() : it->dump().c_str());
    return 0;
  }
  // Taken before the file is read and kept past the write, so two fault commands at once cannot
  // lose each other's change.
  Lock lock;
  Json f = readJson(statePath("faults.json"), Json::object());
  if (args[0] == "set" && args.size() >= 2) {
    // Without a value the switch becomes "1", which faultMatches takes as every run of the tool.
    f[args[1]] = args.size() >= 3 ? args[2] : std::string("1");
  } else if (args[0] == "clear") {
    if (args.size() >= 2)
      f.erase(args[1]);
    else
      f = Json::object();
  } else {
    // Also reached by "set" without a name. It returns before the write, so a mistyped command
    // leaves the switches as they were.
    std::fputs("usage: macsim fault [list | set NAME [VALUE] | clear [NAME]]\n", stderr);
    return 2;
  }
  writeJson(statePath("faults.json"), f);
  return 0;
}

void usage() {
  std::fputs(
      "usage: macsim <verb> [arguments]\n"
      "  init                       create $HOME/.macsim and the tool links\n"
      "  plug [--name NAME] [--size BYTES] [--volume LABEL]... [--protocol PROTOCOL]\n"
      "       [--internal] [--image] [--unmounted] [--no-size] [--no-uuid]\n"
      "       [--busy] [--erase-error TEXT] [--volume-erase-error TEXT]\n"
      "       [--info-error TEXT] [--hang VERB]... [--number N] [--files DIR]\n"
      "                             add a disk; prints /dev/diskN\n"
      "  unplug /dev/diskN          remove a disk and its volumes\n"
      "  disks                      the disk model as JSON\n"
      "  answer TEXT | --cancel | --hang   queue the next dialog answer\n"
      "  notifications [--json]     notifications shown: title, tab, body\n"
      "  dialogs                    dialogs shown, one JSON object a line\n"
      "  quits                      application ids asked to quit\n"
      "  calls [--clear]            one JSON array a line per tool run\n"
      "  keychain-set SERVICE ACCOUNT PASSWORD | keychain-get SERVICE ACCOUNT\n"
      "  keychain-delete SERVICE ACCOUNT | keychain-list\n"
      "  machine [KEY VALUE | --unset KEY]  the machine description\n"
      "  app PATH.app               install an application whose runs are recorded\n"
      "  trust-add PEMFILE | trust-clear  certificate authorities the Mac trusts\n"
      "  fault [list | set NAME [VALUE] | clear [NAME]]  failure switches\n",
      stderr);
}

}  // namespace

// A tool-wide switch holds "all" (or "1") or a comma-separated list of the
// tool's first arguments (diskutil verbs, sysctl keys...).
bool faultMatches(const std::string& value, const std::vector<std::string>& args) {
  if (value.empty()) return false;
  if (value == "1" || value == "all") return true;
  // The first argument that is neither empty nor an option counts as the verb. A run with options
  // alone has none, so only "1" or "all" can match it.
  std::string verb;
  for (const auto& a : args) {
    if (!a.empty() && a[0] != '-') {
      verb = a;
      break;
    }
  }
  if (verb.empty()) return false;
  // Compares whole list entries, so "mount" does not match "unmount". For the value
  // "mount,eraseDisk" and the verb eraseDisk, the first pass compares "mount" and moves start to
  // 6; the second finds no further comma, compares the rest and matches. Spaces around commas are
  // not trimmed.
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    if (value.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == verb)
      return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

int verbMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "init") return initVerb();
  if (verb == "plug") return plugVerb(rest);
  if (verb == "unplug") return unplugVerb(rest);
  if (verb == "disks") return disksVerb(rest);
  if (verb == "answer") return answerVerb(rest);
  if (verb == "notifications") return notificationsVerb(rest);
  if (verb == "dialogs") return dialogsVerb(rest);
  if (verb == "quits") return quitsVerb(rest);
  if (verb == "calls") return callsVerb(rest);
  if (verb == "fault") return faultVerb(rest);
  if (verb == "machine") return machineVerb(rest);
  if (verb == "app") return appVerb(rest);
  // rfind with position 0 is a prefix test. The full verb is handed on because the callee has to
  // tell the keychain verbs apart; the trust verbs work the same way.
  if (verb.rfind("keychain-", 0) == 0) return keychainVerb(verb, rest);
  if (verb.rfind("trust-", 0) == 0) return trustVerb(verb, rest);
  if (verb == "help" || verb == "--help" || verb == "-h") {
    usage();
    return 0;
  }
  std::fprintf(stderr, "macsim: unknown verb %s\n", verb.c_str());
  usage();
  return 2;
}

}  // namespace macsim

// Chooses a role from argv[0]: a known tool name runs that tool, a path inside an application
// bundle is recorded as an application, and the rest is a macsim verb. Verbs return before
// recordCall and the fault switches, so a test can still clear a fault that makes every tool hang.
int main(int argc, char** argv) {
  using namespace macsim;
  // Line by line, so that standard output and standard error interleave as
  // the real tools' do when a caller collects both.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 0 ? fs::path(argv[0]).filename().string() : "macsim";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  using Entry = int (*)(const std::vector<std::string>&);
  struct Tool {
    const char* name;
    Entry entry;
  };
  static const Tool tools[] = {
      {"diskutil", diskutilMain},   {"security", securityMain}, {"osascript", osascriptMain},
      {"launchctl", launchctlMain}, {"open", openMain},         {"ioreg", ioregMain},
      {"sysctl", sysctlMain},       {"sw_vers", swVersMain},
  };
  const Tool* match = nullptr;
  for (const auto& t : tools)
    if (name == t.name) match = &t;
  // An application installed with "macsim app" (a browser, a host) only
  // records how it was started.
  const bool isApp =
      argc > 0 && std::string_view(argv[0]).find(".app/Contents/MacOS/") != std::string_view::npos;
  if (!match && !isApp) return verbMain(args);
  const std::string tool = match ? std::string(match->name) : name;
  // Recorded before the faults are looked at, so a run made to hang or fail is recorded as well.
  recordCall(tool, args);
  // Switch names are built from the tool name, as in diskutil-hang or diskutil-fail. The hang is
  // tested first and so wins when both match. Applications go through the same two tests under
  // their file name.
  if (faultMatches(faultValue(fmt::format("{}-hang", tool)), args)) hangForever();
  if (faultMatches(faultValue(fmt::format("{}-fail", tool)), args)) {
    std::string text = faultValue(fmt::format("{}-fail-text", tool));
    std::fprintf(stderr, "%s\n",
                 text.empty() ? fmt::format("{}: simulated failure", tool).c_str() : text.c_str());
    return 1;
  }
  return match ? match->entry(args) : 0;
}
