// The PIN derivation against OpenSSL and against the hardware limit, in one
// run: medians of pbkdf2SHA256, of PKCS5_PBKDF2_HMAC on the same input, and of
// 620000 chained single-block compressions (two per iteration). The last two
// lines are the ratios.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "portable_key/crypto.h"
#include "portable_key/sha256.h"

namespace {

constexpr int kIterations = 310000;
constexpr int kRounds = 11;

using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace sha = zanto::sha256;
  bool portable = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--portable") == 0) {
      portable = true;
    } else {
      std::fprintf(stderr, "usage: %s [--portable]\n", argv[0]);
      return 2;
    }
  }
  if (portable) sha::selectEngine(sha::Engine::Portable);

  const std::string pin = "12345678";
  const std::string salt = "0123456789abcdef";
  std::string own, theirs;
  unsigned char block[sha::kBlockSize] = {0x61, 0x62, 0x63, 0x80};
  block[63] = 24;
  sha::State chain = sha::kInitialState;

  std::vector<double> ownTimes, opensslTimes, limitTimes;
  // Interleaved so that frequency changes touch all three alike.
  for (int round = 0; round < kRounds; ++round) {
    ownTimes.push_back(millis([&] { own = zanto::pbkdf2SHA256(pin, salt, kIterations, 32); }));
    opensslTimes.push_back(millis([&] {
      theirs.assign(32, '\0');
      PKCS5_PBKDF2_HMAC(pin.data(), int(pin.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        kIterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(theirs.data()));
    }));
    limitTimes.push_back(millis([&] {
      for (int i = 0; i < 2 * kIterations; ++i) sha::compress(chain, block, 1);
    }));
  }
  if (own != theirs) {
    std::fprintf(stderr, "pbkdf2SHA256 and PKCS5_PBKDF2_HMAC disagree\n");
    return 1;
  }
  // Keeps the chain observable so the loop is not optimised away.
  if (chain.h[0] == 0 && chain.h[1] == 0) std::puts("");

  const double ownMs = median(ownTimes);
  const double opensslMs = median(opensslTimes);
  const double limitMs = median(limitTimes);
  std::printf("engine %s\n", sha::engineName(sha::activeEngine()));
  std::printf("pbkdf2 %d own median %.2f ms\n", kIterations, ownMs);
  std::printf("pbkdf2 %d openssl median %.2f ms\n", kIterations, opensslMs);
  std::printf("sha256 %d chained compressions median %.2f ms\n", 2 * kIterations, limitMs);
  std::printf("pbkdf2 %d own/openssl ratio %.3f\n", kIterations, ownMs / opensslMs);
  std::printf("pbkdf2 %d own/limit ratio %.3f\n", kIterations, ownMs / limitMs);
  return 0;
}
