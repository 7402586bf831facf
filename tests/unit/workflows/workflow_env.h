#pragma once
// The key workflows' machine in memory: volumes with real sealed key files,
// the paired origin, the event log of the test, the desk, and a wall clock
// the test moves by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_api/pairing.h"
#include "core/log.h"
#include "core/state_dir.h"
#include "inventory/observer.h"
#include "inventory/secure_store.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"
#include "support/log_marks.h"
#include "support/memory_env.h"
#include "workflows/bridge_link.h"

namespace zanto::testing {

namespace fs = std::filesystem;

// Wall time that moves only when told to.
struct ManualWallClock {
  std::chrono::system_clock::time_point at{std::chrono::seconds(1'700'000'000)};
  WallClock fn() {
    return [this] { return at; };
  }
};

// A key sealed under a PIN, as the agent writes it.
struct SealedKey {
  std::string uid;
  std::string document;
  std::string spki;    // DER
  std::string unlock;  // 32 bytes
};

inline SealedKey sealKey(const std::string& uid, const std::string& pin) {
  auto key = generatePrivateKey();
  auto sealed = encryptPortablePrivate(*key, pin);
  sealed->Payload.KeyUID = uid;
  return {uid, encodePortableDocument(sealed->Payload), sealed->PublicSPKI, sealed->Unlock};
}

class WorkflowEnv : public MemoryEnv, public LogMarks {
 protected:
  static constexpr const char* kOrigin = "https://zanto.example";

  void SetUp() override {
    MemoryEnv::SetUp();
    resetKeyObserverForTest();
    resetPairingForTest("000000");
    setPairedOrigin(kOrigin);
    mark();
  }

  // Plugs a disk with one volume and returns its disk id.
  std::string plugVolume(const std::string& label) { return plug({.volumes = {label}}); }
  fs::path volume(const std::string& label) const { return fs::path(volumesDir()) / label; }

  // Writes the key at the root of the volume, named after the owner.
  std::string putKey(const std::string& label, const std::string& owner, const SealedKey& key) {
    const fs::path path = volume(label) / (owner + "-" + key.uid + ".zanto");
    std::ofstream(path, std::ios::binary) << key.document;
    return path.string();
  }

  void trust(const SealedKey& key, const std::string& origin = kOrigin) {
    ASSERT_TRUE(secureStorePut(trustRecordName(origin, key.uid), key.unlock));
  }
  // The trust record's bytes; empty when there is none.
  std::string trustRecord(const std::string& uid, const std::string& origin = kOrigin) {
    auto got = secureStoreGet(trustRecordName(origin, uid));
    return got && got->found ? got->bytes : std::string();
  }

  // The new log lines that begin with one of the prefixes, in order.
  std::vector<std::string> newLinesStarting(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (auto& line : newLines())
      for (const auto& p : prefixes)
        if (line.starts_with(p)) {
          out.push_back(line);
          break;
        }
    return out;
  }

  // Notifications under one title, waiting for those shown on their own
  // tasks until `expected` are there.
  std::vector<std::string> notified(const std::string& title, std::size_t expected) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 500; ++i) {
      bodies.clear();
      for (auto& n : desk().notifications())
        if (n.title == title) bodies.push_back(n.body);
      if (bodies.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bodies;
  }

  // Everything a secret must never reach: the event log file, the UI ring,
  // every text shown at the desk.
  void expectNowhere(const std::string& secret) {
    flushLog();
    std::ifstream in(stateRootDir() + "/zanto_sorvane.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str().find(secret), std::string::npos) << "in the log file";
    for (const auto& line : guiLogs().value_or(std::vector<std::string>{}))
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& n : desk().notifications())
      EXPECT_EQ((n.title + n.body).find(secret), std::string::npos) << n.body;
    for (const auto& d : desk().dialogs())
      EXPECT_EQ((d.title + d.prompt).find(secret), std::string::npos) << d.prompt;
  }

  static unsigned fileMode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

// Standard input replaced by a pipe holding the text, for the console
// prompt; restored at the end of the scope.
class StdinText {
 public:
  explicit StdinText(const std::string& text) {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    if (::pipe(fds) != 0) return;
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinText() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

}  // namespace zanto::testing
