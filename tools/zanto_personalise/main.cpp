// zanto_personalise: makes a personalised download of the agent, a copy of
// its executable whose embedded bootstrap block carries a bootstrap record,
// so that the installed agent pairs itself without any typing. Also shows
// the record a program file carries.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/embedded_block.h"
#include "core/durable_file.h"
#include "core/json.h"
#include "core/state_dir.h"

namespace {

using namespace zanto;

int usage() {
  std::fputs(
      "usage: zanto_personalise AGENT RECORD.json OUTPUT\n"
      "         write a copy of AGENT whose embedded block carries the bootstrap record\n"
      "         (RECORD.json \"-\" reads it from standard input)\n"
      "       zanto_personalise --show PROGRAM\n"
      "         print the bootstrap record that PROGRAM's embedded block carries\n",
      stderr);
  return 2;
}

// Status 1 marks a run that failed on its data, as opposed to 2 for bad usage.
int refuse(const std::string& message) {
  std::fprintf(stderr, "zanto_personalise: %s\n", message.c_str());
  return 1;
}

Result<std::string> readInput(const std::string& path) {
  if (path != "-") return readWholeFile(path, kAnySize);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int show(const std::string& program) {
  auto image = readWholeFile(program, kAnySize);
  if (!image) return refuse(image.error().message);
  auto at = findEmbeddedBlock(*image);
  if (!at) return refuse(at.error().message);
  auto read = readEmbeddedBlock(std::string_view(*image).substr(*at, kEmbeddedBlockSize));
  if (!read) return refuse("embedded record: " + read.error().message);
  if (!*read) return refuse("the program carries no bootstrap record");
  const remoteBootstrapConfig& config = **read;
  OJson out = OJson::object();
  out["format"] = config.Format;
  out["version"] = config.Version;
  out["server_url"] = config.ServerURL;
  out["bootstrap_token"] = config.BootstrapToken;
  if (!config.ExpiresAt.empty()) out["expires_at"] = config.ExpiresAt;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int personalise(const std::string& agent, const std::string& recordPath,
                const std::string& output) {
  auto record = readInput(recordPath);
  if (!record) return refuse(record.error().message);
  auto block = buildEmbeddedBlock(*record);
  if (!block) return refuse(block.error().message);
  auto image = readWholeFile(agent, kAnySize);
  if (!image) return refuse(image.error().message);
  auto at = findEmbeddedBlock(*image);
  if (!at) return refuse(at.error().message);
  image->replace(*at, kEmbeddedBlockSize, *block);
  struct stat st {};
  unsigned mode = ::stat(agent.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (auto written = writeFileDurably(output, *image, mode); !written)
    return refuse(written.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--show") return show(args[1]);
  // A first argument with a leading dash goes to usage, so a mistyped option is not taken for the
  // agent's path. Only that argument is tested, which lets "-" through as RECORD.
  if (args.size() == 3 && !args[0].starts_with("-")) return personalise(args[0], args[1], args[2]);
  return usage();
}
