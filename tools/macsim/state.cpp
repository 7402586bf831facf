#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace macsim {

std::string root() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    std::fputs("macsim: HOME is not set\n", stderr);
    std::exit(70);
  }
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + "/.macsim";
}

std::string statePath(std::string_view name) {
  return root() + "/" + std::string(name);
}

std::string volumesDir() {
  return root() + "/Volumes";
}

// Maps an absolute path into root(): /Volumes/A becomes root() + /Volumes/A. A path already inside
// comes back as it is, so mapping twice changes nothing more; the test for a following slash keeps
// a sibling such as .macsim2 from counting as inside. Relative paths are unchanged.
std::string hostPath(std::string_view macPath) {
  std::string r = root();
  if (macPath.substr(0, r.size()) == r && (macPath.size() == r.size() || macPath[r.size()] == '/'))
    return std::string(macPath);
  if (!macPath.empty() && macPath.front() == '/') return r + std::string(macPath);
  return std::string(macPath);
}

Lock::Lock(bool exclusive) {
  std::string path = statePath(".lock");
  fs::create_directories(root());
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask drops the length bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and shifting
    // in 0x29 gives 0xE9.
    unsigned long cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each length; a lower one is an overlong form, such as C0 80 for 0.
    static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Names on a disk need not be UTF-8 (a volume may be named "Cl\xe9"), JSON
// text must be: such a string is kept as {"bytes_hex": "..."} in the file.
Json toStorable(const Json& v) {
  if (v.is_string() && !validUtf8(v.get_ref<const std::string&>())) {
    std::string hex;
    for (unsigned char c : v.get_ref<const std::string&>()) hex += fmt::format("{:02x}", c);
    return Json{{"bytes_hex", hex}};
  }
  if (!v.is_structured()) return v;
  Json out = v.is_array() ? Json::array() : Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_array())
      out.push_back(toStorable(*it));
    else
      out[it.key()] = toStorable(*it);
  }
  return out;
}

// Undoes toStorable(): 436ce9 becomes the three bytes of "Cl\xe9". Only an object whose single key
// is bytes_hex with a string value is converted.
Json fromStorable(const Json& v) {
  if (v.is_object() && v.size() == 1 && v.contains("bytes_hex") && v["bytes_hex"].is_string()) {
    const std::string& hex = v["bytes_hex"].get_ref<const std::string&>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  if (!v.is_structured()) return v;
  Json out = v.is_array() ? Json::array() : Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_array())
      out.push_back(fromStorable(*it));
    else
      out[it.key()] = fromStorable(*it);
  }
  return out;
}

}  // namespace

Json readJson(const std::string& path, Json fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON, an empty file included, yields a discarded value and so
  // the fallback.
  Json value = Json::parse(ss.str(), nullptr, false);
  if (value.is_discarded()) return fallback;
  return fromStorable(value);
}

int tryWriteText(const std::string& path, std::string_view text, unsigned mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  ::fchmod(fd, mode);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  // A file cut short (a full disk) never replaces the one before it.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

void writeText(const std::string& path, std::string_view text, unsigned mode) {
  if (int err = tryWriteText(path, text, mode); err != 0) {
    std::fprintf(stderr, "macsim: cannot write %s: %s\n", path.c_str(), std::strerror(err));
    std::exit(70);
  }
}

int tryWriteJson(const std::string& path, const Json& value, unsigned mode) {
  return tryWriteText(path, toStorable(value).dump(2) + "\n", mode);
}

void writeJson(const std::string& path, const Json& value, unsigned mode) {
  writeText(path, toStorable(value).dump(2) + "\n", mode);
}

void appendLine(const std::string& path, std::string_view line, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return;
  // Line and newline go out in one write on an O_APPEND descriptor, to keep lines from several
  // processes from mixing.
  std::string whole(line);
  whole.push_back('\n');
  ssize_t n = ::write(fd, whole.data(), whole.size());
  (void)n;
  ::close(fd);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void recordCall(std::string_view tool, const std::vector<std::string>& args) {
  Json line = Json::array();
  line.push_back(std::string(tool));
  for (const auto& a : args) line.push_back(a);
  Lock lock;
  // The replace handler substitutes invalid UTF-8 in an argument, where dump() would otherwise
  // throw.
  appendLine(statePath("calls.log"),
             line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Json faults() {
  Lock lock(false);
  return readJson(statePath("faults.json"), Json::object());
}

// A missing name gives an empty string; a value that is not a string comes back as JSON text, so
// the number 250 gives "250".
std::string faultValue(std::string_view name) {
  Json f = faults();
  auto it = f.find(std::string(name));
  if (it == f.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

void hangForever() {
  // _Exit need not flush stdio buffers, so output so far is pushed out here.
  std::fflush(stdout);
  std::fflush(stderr);
  // Until killed, or until the caller is gone: a hang never outlives the
  // process that ran the tool.
  const pid_t parent = ::getppid();
  while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::_Exit(137);
}

void applyDelay(std::string_view tool) {
  std::string v = faultValue(fmt::format("{}-delay", tool));
  if (v.empty()) return;
  long ms = std::strtol(v.c_str(), nullptr, 10);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string diskSizeText(long long bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Steps are of 1000 and stop at TB: 1500000 is divided twice and prints as 1.5 MB.
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  if (u == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string newUUID() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string out;
  const char* digits = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    // Dashes before digits 8, 12, 16 and 20, counted from 0, give groups of 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(digits[hex(rd)]);
  }
  return out;
}

}  // namespace macsim
