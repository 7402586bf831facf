// launchctl, open, ioreg, sysctl and sw_vers: enough of each for the agent's
// autostart, windows and hardware description. Every run is recorded by
// main; the values printed come from a small machine description.
#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state.h"

namespace fs = std::filesystem;

namespace macsim {
namespace {

// Serves both as the seed for machine.json and as the fallback when that file can't be read. The
// two are never merged key by key, so a key deleted from an existing file stays absent and does
// not come back with its default.
Json defaultMachine() {
  return Json{
      {"platform_uuid", "4C4C4544-0042-3510-8052-B3C04F4B4D32"},
      {"serial_number", "C02ZK0MLMD6M"},
      {"model", "MacBookPro16,1"},
      {"cpu_brand", "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"},
      {"machine", "x86_64"},
      {"hostname", "zanto-mac.local"},
      {"product_name", "macOS"},
      {"product_version", "13.6.1"},
      {"build_version", "22G313"},
  };
}

// Takes a shared lock just for the read and returns a copy, so a caller prints from one consistent
// snapshot after the lock is gone.
Json machine() {
  Lock lock(false);
  Json m = readJson(statePath("machine.json"), defaultMachine());
  // A file that parses but holds, say, an array is replaced as a whole, because lookups by key
  // need an object.
  return m.is_object() ? m : defaultMachine();
}

// An absent key prints nothing (the tool "does not know" it); an empty
// value prints an empty line.
const Json* machineValue(const Json& m, const char* key) {
  // The pointer returned refers into m, so m must outlive it. A value that isn't a string, such as
  // a bare number, counts as absent.
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

// Writes only when the file is missing, so values set with machineVerb survive a repeated seeding.
void seedMachine() {
  std::string path = statePath("machine.json");
  if (!fs::exists(path)) writeJson(path, defaultMachine());
}

int machineVerb(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::printf("%s\n", machine().dump(2).c_str());
    return 0;
  }
  // Held from the read to the write, so that two overlapping changes can't lose one another. The
  // file is read directly here, since machine() takes a lock of its own.
  Lock lock;
  Json m = readJson(statePath("machine.json"), defaultMachine());
  // Tested before the general two-argument case, which would otherwise store a key called
  // "--unset".
  if (args[0] == "--unset" && args.size() == 2) {
    m.erase(args[1]);
  } else if (args.size() == 2) {
    // The value is always stored as a string, the only type machineValue accepts. Setting "" keeps
    // the key with an empty value, unlike --unset, which makes it unknown.
    m[args[0]] = args[1];
  } else {
    std::fputs("usage: macsim machine [KEY VALUE | --unset KEY]\n", stderr);
    return 2;
  }
  writeJson(statePath("machine.json"), m);
  return 0;
}

// Only load and unload look at anything: the last argument is taken as the plist, so "load -w
// FILE" works, and its path is tested as given, without hostPath. Other subcommands succeed
// silently.
int launchctlMain(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "unload" || args[0] == "load") && args.size() >= 2) {
    const std::string& plist = args.back();
    if (!fs::exists(plist)) {
      std::fprintf(stderr, "%s: No such file or directory\n", plist.c_str());
      return 0;  // launchctl reports this but still exits 0
    }
  }
  return 0;
}

// Nothing is opened. Only arguments that start with a slash are checked, so a URL or an
// application name passes, and the first missing path ends the run with status 1.
int openMain(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.empty() || a[0] == '-') continue;
    if (a == "--args") break;
    // A path in the user's own folders is real; a system path lives in the
    // simulated Mac.
    if (a[0] == '/' && !fs::exists(a) && !fs::exists(hostPath(a))) {
      std::fprintf(stderr, "The file %s does not exist.\n", a.c_str());
      return 1;
    }
  }
  return 0;
}

int appVerb(const std::vector<std::string>& args) {
  if (args.size() != 1 || !args[0].ends_with(".app")) {
    std::fputs("usage: macsim app PATH.app\n", stderr);
    return 2;
  }
  std::string bundle = args[0];
  const char* home = std::getenv("HOME");
  std::string homeDir = home ? home : "";
  // The added slash keeps a home of /home/al from matching /home/alice/X.app. Bundles outside HOME
  // are mapped into the simulated Mac.
  if (homeDir.empty() || !bundle.starts_with(homeDir + "/")) bundle = hostPath(bundle);
  std::string name = fs::path(bundle).stem().string();
  std::string exe = bundle + "/Contents/MacOS/" + name;
  std::error_code ec;
  // A failure is not tested here; it shows up when the link below can't be created.
  fs::create_directories(fs::path(exe).parent_path(), ec);
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fputs("macsim: cannot tell where macsim itself is\n", stderr);
    return 1;
  }
  // Creating a symlink fails if the name is taken, so an earlier one goes first and the verb can
  // be repeated. Removing a missing file is no error.
  fs::remove(exe, ec);
  fs::create_symlink(self, exe, ec);
  if (ec) {
    std::fprintf(stderr, "macsim: cannot link %s: %s\n", exe.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("%s\n", exe.c_str());
  return 0;
}

int ioregMain(const std::vector<std::string>& args) {
  bool platform = false;
  // Writing i + 1 < size, rather than subtracting from the unsigned size, keeps an empty argument
  // list from wrapping round.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c" && args[i + 1] == "IOPlatformExpertDevice") platform = true;
  if (!platform) return 0;
  Json m = machine();
  const Json* model = machineValue(m, "model");
  // The model appears in several lines of the output, so an unset one gets a placeholder instead
  // of dropping them.
  std::string modelText = model ? model->get<std::string>() : "Mac";
  std::printf(
      "+-o %s  <class IOPlatformExpertDevice, id 0x10000020f, registered, matched, active, busy "
      "0 (141 ms), retain 37>\n"
      "    {\n"
      "      \"IOPolledInterface\" = \"SMCPolledInterface is not serializable\"\n"
      "      \"compatible\" = <\"%s\">\n"
      "      \"version\" = <\"1.0\">\n"
      "      \"board-id\" = <\"Mac-E1008331FDC96864\">\n"
      "      \"IOInterruptSpecifiers\" = (<0900000005000000>)\n"
      "      \"platform-feature\" = <0200000000000000>\n",
      modelText.c_str(), modelText.c_str());
  // An absent key leaves out the whole line, while an empty value still prints it with empty
  // quotes. The serial number below behaves the same way.
  if (const Json* uuid = machineValue(m, "platform_uuid"))
    std::printf("      \"IOPlatformUUID\" = \"%s\"\n", uuid->get<std::string>().c_str());
  std::printf(
      "      \"target-type\" = <\"Mac\">\n"
      "      \"manufacturer\" = <\"Apple Inc.\">\n");
  if (const Json* serial = machineValue(m, "serial_number"))
    std::printf("      \"IOPlatformSerialNumber\" = \"%s\"\n", serial->get<std::string>().c_str());
  std::printf(
      "      \"product-name\" = <\"%s\">\n"
      "      \"IOBusyInterest\" = \"IOCommand is not serializable\"\n"
      "      \"model\" = <\"%s\">\n"
      "      \"name\" = <\"/\">\n"
      "    }\n"
      "    \n",
      modelText.c_str(), modelText.c_str());
  return 0;
}

int sysctlMain(const std::vector<std::string>& args) {
  // Affects only the names after it: "hw.model -n hw.machine" prints the first with its name and
  // the second without.
  bool valueOnly = false;
  Json m = machine();
  // An unknown name sets the status to 1, but the remaining names are still printed.
  int status = 0;
  for (const auto& a : args) {
    if (a == "-n") {
      valueOnly = true;
      continue;
    }
    const char* key = a == "hw.model"                   ? "model"
                      : a == "machdep.cpu.brand_string" ? "cpu_brand"
                      : a == "hw.machine"               ? "machine"
                      : a == "kern.hostname"            ? "hostname"
                                                        : nullptr;
    // A supported name whose key was unset is reported just like a name missing from the table.
    const Json* v = key ? machineValue(m, key) : nullptr;
    if (!v) {
      std::fprintf(stderr, "sysctl: unknown oid '%s'\n", a.c_str());
      status = 1;
      continue;
    }
    if (valueOnly)
      std::printf("%s\n", v->get<std::string>().c_str());
    else
      std::printf("%s: %s\n", a.c_str(), v->get<std::string>().c_str());
  }
  return status;
}

int swVersMain(const std::vector<std::string>& args) {
  Json m = machine();
  // Turns an absent key into empty text, so the full listing keeps its three lines.
  auto value = [&](const char* key) {
    const Json* v = machineValue(m, key);
    return v ? v->get<std::string>() : std::string();
  };
  if (args.empty()) {
    std::printf("ProductName:\t\t%s\nProductVersion:\t\t%s\nBuildVersion:\t\t%s\n",
                value("product_name").c_str(), value("product_version").c_str(),
                value("build_version").c_str());
    return 0;
  }
  const std::string& a = args[0];
  const char* key = a == "-productName"      ? "product_name"
                    : a == "-productVersion" ? "product_version"
                    : a == "-buildVersion"   ? "build_version"
                                             : nullptr;
  if (!key) {
    std::fputs("usage: sw_vers [-productName|-productVersion|-buildVersion]\n", stderr);
    return 1;
  }
  // An unset key prints nothing yet still gives status 0. Only the first argument is looked at.
  if (const Json* v = machineValue(m, key)) std::printf("%s\n", v->get<std::string>().c_str());
  return 0;
}

}  // namespace macsim
