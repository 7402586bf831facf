// What a key write costs now that it reaches the medium: medians of
// writeFileDurably for a key file (temporary file, flush, rename, flush of
// the folder) against the same write without the two flushes (temporary
// file, close, rename), interleaved in one run, in the folder given (by
// default a fresh one under the system's temporary folder). Point it at a
// tmpfs, a loop-mounted image or a stick to compare media.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/durable_file.h"
#include "core/sys_error.h"

namespace {

constexpr int kRounds = 41;
constexpr std::size_t kKeyFileBytes = 1200;  // a sealed P-256 key document

using Clock = std::chrono::steady_clock;

double millis(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "write failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The write as it was before: nothing asks for the bytes on the medium.
bool unflushedWrite(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  const bool written = zanto::writeFully(fd, content) == 0;
  return ::close(fd) == 0 && written && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string dir;
  bool made = false;
  if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) {
    dir = argv[2];
  } else if (argc == 1) {
    std::string pattern = (fs::temp_directory_path() / "bench-durable-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    dir = pattern;
    made = true;
  } else {
    std::fprintf(stderr, "usage: %s [--dir FOLDER]\n", argv[0]);
    return 2;
  }
  const std::string content(kKeyFileBytes, 'k');
  const std::string durablePath = dir + "/Bench-ZANTO-K-000001.zanto";
  const std::string plainPath = dir + "/Bench-ZANTO-K-000002.zanto";
  std::vector<double> durable, plain;
  for (int round = 0; round < kRounds; ++round) {
    durable.push_back(
        millis([&] { return zanto::writeFileDurably(durablePath, content, 0600).has_value(); }));
    plain.push_back(millis([&] { return unflushedWrite(plainPath, content); }));
  }
  const double d = median(durable), p = median(plain);
  std::printf("folder %s\n", dir.c_str());
  std::printf("key file write, flushed (writeFileDurably)  median %8.3f ms\n", d);
  std::printf("key file write, unflushed (before)          median %8.3f ms\n", p);
  std::printf("flushed / unflushed                          %8.1f\n", d / p);
  ::unlink(durablePath.c_str());
  ::unlink(plainPath.c_str());
  if (made) ::rmdir(dir.c_str());
  return 0;
}
