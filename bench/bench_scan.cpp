// Cost of the recurring inventory work: the scan route and the signing route
// (one trusted key) with 1, 4 and 16 simulated volumes. Prints tool runs per
// request and latencies, with the scan's independent tool runs made
// concurrently and, in the same run, one at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_api/key_routes.h"
#include "browser_api/pairing.h"
#include "browser_api/trust_routes.h"
#include "core/command.h"
#include "core/parallel.h"
#include "core/text.h"
#include "http/http_server.h"
#include "inventory/secure_store.h"
#include "macsim_agent.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"
#include "simulated_mac.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for a connection so that the handlers can be called directly: status and body stay in
// memory and no network time enters the figures.
class NullWriter : public zanto::http::ResponseWriter {
 public:
  zanto::http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // The first status wins; later calls change nothing. A body written before any status implies
    // 200, as write does below.
    if (!status) status = s;
  }
  std::size_t write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return d.size();
  }
  void flush() override {}
  zanto::http::Headers headers;
  int status = 0;
  std::string body;
};

// Set in main before the first macsim call, as every call runs this path.
std::string macsimBinary;

std::string macsim(const std::vector<std::string>& args) {
  return zanto::runCommand(macsimBinary, args, zanto::CommandOptions(std::chrono::seconds(60)))
      .output;
}

// Counts the logged calls, one per line, and clears the log, so each result covers only the runs
// since the previous call. Calling it and ignoring the result is how measure resets the count.
std::size_t toolRuns() {
  std::string calls = macsim({"calls"});
  macsim({"calls", "--clear"});
  return zanto::splitLines(calls).size();
}

// Has the layout of a key document, but its key and ciphertext are repeated letters that cannot be
// unlocked. That is enough for keys that only have to be found, since the request accepts
// ZANTO-K-000001 alone.
std::string fillerDocument(const std::string& uid) {
  zanto::portablePayload p = zanto::portableTemplate();
  p.KeyUID = uid;
  p.PublicKeySPKI = zanto::encodeB64u("spki-" + uid);
  p.Crypto.Salt = zanto::encodeB64u(std::string(16, 's'));
  p.Crypto.IV = zanto::encodeB64u(std::string(12, 'i'));
  p.EncryptedPrivateJWK = zanto::encodeB64u(std::string(192, 'e'));
  return zanto::encodePortableDocument(p);
}

struct Sample {
  double medianMs;
  std::size_t runs;
  int status;
};

// Runs one untimed request, drops its tool runs from the log, then times the rounds. The status
// returned is that of the last round.
template <class F>
Sample measure(F&& request, int rounds) {
  request();  // warm-up; also settles the change observer
  toolRuns();
  std::vector<double> ms;
  int status = 0;
  std::size_t runs = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    status = request();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Only the first round is counted, and after its time is stored, because reading the log
    // starts processes itself. Runs logged by later rounds are cleared at the start of the next
    // measurement.
    if (i == 0) runs = toolRuns();
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], runs, status};
}

}  // namespace

int main(int argc, char** argv) {
  const zanto::macsim_agent::MacsimPorts mac;
  zanto::platform::installPorts(mac.ports());
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string delay = argc > 2 ? argv[2] : "25";
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);  // the agent's own log lines

  macsimBinary = (fs::read_symlink("/proc/self/exe").parent_path() / "macsim").string();
  char tmpl[] = "/tmp/zanto-bench-scan-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  bench::useSimulatedMac(home);
  macsim({"init"});
  // The real diskutil answers far more slowly than a process takes to start.
  macsim({"fault", "set", "diskutil-delay", delay});

  const std::string origin = "https://bench.example";
  zanto::resetPairingForTest("000000");
  zanto::setPairedOrigin(origin);
  auto key = zanto::generatePrivateKey();
  auto sealed = zanto::encryptPortablePrivate(*key, "bench pin 1234");
  sealed->Payload.KeyUID = "ZANTO-K-000001";
  const std::string trustedDoc = zanto::encodePortableDocument(sealed->Payload);
  (void)zanto::secureStorePut(zanto::trustRecordName(origin, "ZANTO-K-000001"), sealed->Unlock);

  std::fprintf(report, "diskutil answers after %s ms (simulated); medians of %d requests\n",
               delay.c_str(), rounds);
  std::fprintf(report, "%-8s %-6s %10s %10s %12s %12s %8s\n", "volumes", "route", "tool runs", "ms",
               "ms 1-by-1", "ratio", "status");
  int volumes = 0;
  double ratio16 = 0;
  for (int target : {1, 4, 16}) {
    while (volumes < target) {
      ++volumes;
      const std::string label = "KEYS" + std::to_string(volumes);
      macsim({"plug", "--volume", label});
      const fs::path vol = fs::path(home) / ".macsim/Volumes" / label;
      char uid[32];
      std::snprintf(uid, sizeof uid, "ZANTO-K-%06d", volumes);
      std::ofstream(vol / (std::string("Owner-") + uid + ".zanto"))
          << (volumes == 1 ? trustedDoc : fillerDocument(uid));
    }
    for (const char* route : {"scan", "sign"}) {
      zanto::http::Request r;
      r.method = "POST";
      r.body = R"({"accepted_keys":["ZANTO-K-000001"],"message":"benchmark challenge 0123456789"})";
      auto call = [&] {
        NullWriter w;
        if (std::string(route) == "scan")
          zanto::handleScan(w, r);
        else
          zanto::handleSign(w, r);
        return w.status;
      };
      zanto::parallelismLimit() = zanto::kDefaultParallelism;
      Sample together = measure(call, rounds);
      zanto::parallelismLimit() = 1;
      Sample oneByOne = measure(call, rounds);
      zanto::parallelismLimit() = zanto::kDefaultParallelism;
      const double ratio = together.medianMs / oneByOne.medianMs;
      if (target == 16 && std::string(route) == "scan") ratio16 = ratio;
      std::fprintf(report, "%-8d %-6s %10zu %10.1f %12.1f %12.2f %8d\n", target, route,
                   together.runs, together.medianMs, oneByOne.medianMs, ratio, together.status);
    }
  }
  std::fprintf(report, "scan 16 volumes concurrent/one-by-one ratio %.2f (goal at most 0.60)\n",
               ratio16);
  std::fclose(report);
  fs::remove_all(home);
  return 0;
}
