// Cost of a "sign" command for a trusted key (no dialog), from the command
// as the poll reply carries it to the result object ready to post, broken
// down into its steps: the scan, the key lookup (a scan of its own and the
// file read), the Keychain lookup, the unseal and the signature.
//
// Each row gives the wall time, the tool runs, the CPU time of this process
// over all its threads (the tools are child processes and do not count),
// and the agent's own work: that CPU time less the CPU time this process
// spends on the same tool runs replayed one by one in the same run (start,
// output, reaping). The goal: the agent's own work for the whole command
// under 5 ms. The crypto rows are set against OpenSSL doing the same AES-GCM
// open and ECDSA signature directly.
#include <fcntl.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser_api/pairing.h"
#include "core/command.h"
#include "core/json.h"
#include "core/log.h"
#include "core/server_tree.h"
#include "core/text.h"
#include "inventory/scan.h"
#include "inventory/secure_store.h"
#include "macsim_agent.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"
#include "simulated_mac.h"
#include "workflows/remote_sign.h"

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

namespace {

constexpr double kGoalMs = 5.0;

std::string macsimBinary;

std::string macsim(const std::vector<std::string>& args) {
  return zanto::runCommand(macsimBinary, args, {std::chrono::seconds(60), std::nullopt}).output;
}

// The tool runs since the last call, each as [tool, arguments...].
std::vector<nlohmann::json> takeCalls() {
  std::vector<nlohmann::json> calls;
  const std::string log = macsim({"calls"});
  for (auto line : zanto::splitLines(log))
    if (!zanto::trimSpace(line).empty()) calls.push_back(nlohmann::json::parse(line));
  macsim({"calls", "--clear"});
  return calls;
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same runs as the agent makes them: diskutil through PATH with its
// time-out, the other tools at their macOS paths without one.
void replay(const std::vector<nlohmann::json>& calls) {
  for (const auto& call : calls) {
    const std::string tool = call[0];
    std::vector<std::string> args(call.begin() + 1, call.end());
    if (tool == "diskutil")
      (void)zanto::runCommand("diskutil", args, {std::chrono::seconds(10), std::nullopt});
    else
      (void)zanto::runCommand(zanto::macsim_agent::layout().path("/usr/bin/" + tool), args,
                              zanto::CommandOptions(zanto::kKeychainTimeout));
  }
}

struct Row {
  double wallMs = 0;
  double cpuMs = 0;
  double toolCpuMs = 0;  // this process's CPU for the replayed tool runs
  std::size_t runs = 0;
  double ownMs() const { return std::max(0.0, cpuMs - toolCpuMs); }
};

Row measure(const std::function<void()>& step, int rounds) {
  step();  // warm-up; also settles the change observer
  takeCalls();
  std::vector<double> wall, cpu, tools;
  std::vector<nlohmann::json> calls;
  for (int i = 0; i < rounds; ++i) {
    const double c0 = cpuMs();
    const auto w0 = Wall::now();
    step();
    wall.push_back(std::chrono::duration<double, std::milli>(Wall::now() - w0).count());
    cpu.push_back(cpuMs() - c0);
    if (i == 0) calls = takeCalls();
  }
  if (!calls.empty()) {
    for (int i = 0; i < rounds; ++i) {
      const double c0 = cpuMs();
      replay(calls);
      tools.push_back(cpuMs() - c0);
    }
    takeCalls();
  }
  return {median(wall), median(cpu), tools.empty() ? 0.0 : median(tools), calls.size()};
}

// OpenSSL alone: the AES-256-GCM open of the sealed key and an ECDSA P-256
// signature over SHA-256, with keys already set up.
struct OpenSSLAnchor {
  std::string key, iv, sealed;
  EVP_PKEY* pkey = nullptr;

  void open() const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(sealed.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const int body = int(sealed.size()) - 16;
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("ZANTO-ZTKEY-V1"),
                      14);
    EVP_DecryptUpdate(ctx, o, &n, in, body);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + body));
    EVP_DecryptFinal_ex(ctx, o + n, &n);
    EVP_CIPHER_CTX_free(ctx);
  }
  void sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[80];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const zanto::macsim_agent::MacsimPorts mac;
  zanto::platform::installPorts(mac.ports());
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string delay = argc > 2 ? argv[2] : "0";
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);  // the agent's own log lines

  macsimBinary = (fs::read_symlink("/proc/self/exe").parent_path() / "macsim").string();
  char tmpl[] = "/tmp/zanto-bench-sign-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  bench::useSimulatedMac(home);
  macsim({"init"});
  if (delay != "0") macsim({"fault", "set", "diskutil-delay", delay});
  macsim({"plug", "--volume", "KEYS"});

  const std::string origin = "https://bench.example";
  const std::string uid = "ZANTO-K-000001";
  zanto::resetPairingForTest("000000");
  zanto::setPairedOrigin(origin);
  auto key = zanto::generatePrivateKey();
  auto sealed = zanto::encryptPortablePrivate(*key, "bench pin 1234");
  sealed->Payload.KeyUID = uid;
  std::ofstream(fs::path(home) / ".macsim/Volumes/KEYS" / ("Owner-" + uid + ".zanto"))
      << zanto::encodePortableDocument(sealed->Payload);
  (void)zanto::secureStorePut(zanto::trustRecordName(origin, uid), sealed->Unlock);
  const zanto::portablePayload payload = sealed->Payload;
  const std::string message = "benchmark login challenge 0123456789abcdef";
  const std::string pollReply =
      R"({"ok":true,"command":{"id":1234,"type":"sign","payload":{"accepted_keys":[")" + uid +
      R"("],"message":")" + message + R"(","allow_prompt":false}}})";

  // The whole command: the poll reply's command read, the signature, the
  // result encoded for posting.
  auto command = [&] {
    auto reply = zanto::decodeFirstJSONValue(pollReply);
    const zanto::OJson& p = (*reply)["command"]["payload"];
    auto r = zanto::signPortableRemote(zanto::treeTextList(p, "accepted_keys"),
                                       zanto::treeText(p, "message"),
                                       zanto::treeBool(p, "allow_prompt"));
    if (!r) std::abort();
    zanto::OJson posted = zanto::OJson::object();
    posted["action"] = "result";
    posted["command_id"] = 1234;
    posted["result"] = toJson(*r);
    (void)zanto::encodeJSON(posted);
  };
  auto unlocked = zanto::decryptPrivateKey(sealed->Unlock, payload);
  const Row whole = measure(command, rounds);
  const Row scan = measure([] { (void)zanto::scanPortableKeys(); }, rounds);
  const Row lookup = measure([&] { (void)zanto::findPortableKey(uid); }, rounds);
  const Row keychain = measure([&] { (void)zanto::trustedUnlock(origin, uid); }, rounds);
  const Row unseal =
      measure([&] { (void)zanto::decryptPrivateKey(sealed->Unlock, payload); }, rounds * 20);
  const Row sign = measure([&] { (void)zanto::signRaw(*unlocked, message); }, rounds * 20);
  const Row logged = measure([&] { zanto::logf("REMOTE CHALLENGE SIGNED key=%q", uid); }, rounds);

  OpenSSLAnchor anchor{sealed->Unlock, *zanto::decodeB64u(payload.Crypto.IV),
                       *zanto::decodeB64u(payload.EncryptedPrivateJWK), unlocked->get()};
  const Row sslOpen = measure([&] { anchor.open(); }, rounds * 20);
  const Row sslSign = measure([&] { anchor.sign(message); }, rounds * 20);

  std::fprintf(report,
               "sign command, one trusted key on one volume; diskutil delay %s ms (simulated); "
               "medians of %d\n",
               delay.c_str(), rounds);
  std::fprintf(report, "%-34s %9s %9s %9s %9s %9s\n", "step", "tool runs", "wall ms", "CPU ms",
               "tools ms", "own ms");
  auto line = [&](const char* name, const Row& r) {
    std::fprintf(report, "%-34s %9zu %9.3f %9.3f %9.3f %9.3f\n", name, r.runs, r.wallMs, r.cpuMs,
                 r.toolCpuMs, r.ownMs());
  };
  line("scan", scan);
  line("key lookup (scan + file read)", lookup);
  line("Keychain (trust lookup)", keychain);
  line("unseal", unseal);
  line("sign", sign);
  line("log line", logged);
  line("whole command (poll reply->result)", whole);
  line("OpenSSL anchor: AES-GCM open", sslOpen);
  line("OpenSSL anchor: ECDSA sign", sslSign);
  std::fprintf(report, "unseal+sign / OpenSSL open+sign ratio %.2f\n",
               (unseal.cpuMs + sign.cpuMs) / (sslOpen.cpuMs + sslSign.cpuMs));
  std::fprintf(report,
               "agent's own work for the command %.3f ms (CPU %.3f ms, its %zu tool runs "
               "replayed %.3f ms); goal under %.1f ms: ratio %.2f\n",
               whole.ownMs(), whole.cpuMs, whole.runs, whole.toolCpuMs, kGoalMs,
               whole.ownMs() / kGoalMs);
  std::fclose(report);
  fs::remove_all(home);
  return 0;
}
