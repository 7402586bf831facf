#pragma once
// The command-line options as parsed at start: a process-wide record,
// read-only once the agent runs (the server bridge reads -server and the
// pairing switches).
#include <string>

namespace zanto {

struct Options {
  bool version = false;
  std::string server;
  bool resetServerPairing = false;
  bool manualServerPair = false;
  bool background = false;
  bool autostart = false;
};

const Options& options();
void setOptions(Options o);

}  // namespace zanto
