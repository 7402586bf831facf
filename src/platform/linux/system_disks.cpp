#include "platform/linux/system_disks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/text.h"

namespace zanto::platform::freedesktop {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kSystemPaths = {"/", "/boot", "/home", "/usr", "/var"};
// Far more than any real stack of devices; a loop in /sys ends here.
constexpr int kMaxDepth = 16;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readText(const fs::path& path) {
  return readFile(path).value_or(std::string());
}

fs::path under(const std::string& root, std::string_view path) {
  return fs::path(root) / fs::path(path).relative_path();
}

// The kernel writes blanks, tabs, line feeds and backslashes in paths as
// octal escapes ("\040").
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

std::string numberOf(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The number of the file system a file lives on.
std::string fileSystemOf(const std::string& root, std::string_view file) {
  struct stat st {};
  if (::stat(under(root, file).c_str(), &st) != 0) return {};
  return numberOf(st.st_dev);
}

// The number of a block device node: the node's own, or its name's in /sys
// (a link such as /dev/mapper/NAME resolved first).
std::string nodeNumber(const std::string& root, std::string_view node) {
  const fs::path path = under(root, node);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return numberOf(st.st_rdev);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path;
  return std::string(
      trimSpace(readText(fs::path(root) / "sys/class/block" / resolved.filename() / "dev")));
}

// Adds the device and everything it is built on: the whole disk of a
// partition, the devices under a device-mapper one, the file system that
// holds a loop device's backing file.
void addWithBase(const std::string& root, const std::string& number, const std::string& what,
                 std::map<std::string, std::string>& out, int depth = 0) {
  if (number.empty() || number.starts_with("0:") || depth > kMaxDepth) return;
  if (!out.emplace(number, what).second) return;
  std::error_code ec;
  const fs::path dir = fs::canonical(fs::path(root) / "sys/dev/block" / number, ec);
  if (ec) return;
  if (fs::exists(dir / "partition", ec))
    addWithBase(root, std::string(trimSpace(readText(dir.parent_path() / "dev"))), what, out,
                depth + 1);
  for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec))
    addWithBase(root, nodeNumber(root, "/dev/" + it->path().filename().string()), what, out,
                depth + 1);
  std::string backing(trimSpace(readText(dir / "loop/backing_file")));
  if (constexpr std::string_view deleted = " (deleted)"; backing.ends_with(deleted))
    backing.resize(backing.size() - deleted.size());
  if (!backing.empty()) addWithBase(root, fileSystemOf(root, backing), what, out, depth + 1);
}

}  // namespace

std::string blockDeviceNumber(std::string_view device, const std::string& root) {
  return nodeNumber(root, device);
}

Result<std::map<std::string, std::string>> systemBlockDevices(const std::string& root) {
  const fs::path table = fs::path(root) / "proc/self/mountinfo";
  const std::optional<std::string> mounts = readFile(table);
  if (!mounts || mounts->empty())
    return fail("impossible de lire " + table.string() +
                " : ZANTO ne peut pas vérifier que ce disque ne porte pas le système");
  std::map<std::string, std::string> out;
  for (auto line : splitLines(*mounts)) {
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto w = words(line);
    if (w.size() < 5) continue;
    const std::string point = unescapeOctal(w[4]);
    bool system = false;
    for (auto p : kSystemPaths) system = system || point == p;
    if (!system) continue;
    std::string number = w[2];
    // A file system without a device number of its own (btrfs, FUSE) names
    // its device as its source.
    if (number.starts_with("0:")) {
      for (std::size_t i = 5; i + 2 < w.size(); ++i)
        if (w[i] == "-") {
          const std::string source = unescapeOctal(w[i + 2]);
          if (source.starts_with("/dev/")) number = nodeNumber(root, source);
          break;
        }
    }
    addWithBase(root, number, point, out);
  }
  bool header = true;
  // Held here: the lines are views into it.
  const std::string swaps = readText(fs::path(root) / "proc/swaps");
  for (auto line : splitLines(swaps)) {
    // Filename Type Size Used Priority
    if (std::exchange(header, false)) continue;
    const auto w = words(line);
    if (w.size() < 2) continue;
    const std::string area = unescapeOctal(w[0]);
    const std::string number =
        w[1] == "partition" ? nodeNumber(root, area) : fileSystemOf(root, area);
    addWithBase(root, number, "swap " + area, out);
  }
  return out;
}

}  // namespace zanto::platform::freedesktop
