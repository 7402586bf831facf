// The portable key's costs: the PIN derivation (ours on each SHA engine and
// OpenSSL's on the same input), the unlock of a document, and a signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "portable_key/crypto.h"
#include "portable_key/sha256.h"

namespace {

using namespace zanto;

// Both derivations use this PIN and salt, so their times compare the same work. The PIN also seals
// the document in sealedKey.
const std::string kPin = "12345678";
const std::string kSalt = "0123456789abcdef";

// Selecting an engine changes a setting that outlives the call, so the engine found on entry is
// put back after the loop. Without that, benchmarks running after the portable one, such as the
// unlock, would be timed on the wrong engine.
void ownPbkdf2(benchmark::State& state, sha256::Engine engine) {
  const sha256::Engine saved = sha256::activeEngine();
  if (!sha256::selectEngine(engine)) {
    state.SkipWithError("engine not available on this CPU");
    return;
  }
  const int iterations = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pbkdf2SHA256(kPin, kSalt, iterations, 32));
  sha256::selectEngine(saved);
}

// Times whichever engine is active when it starts, so it relies on the portable run restoring it.
void BM_Pbkdf2Own(benchmark::State& state) {
  ownPbkdf2(state, sha256::activeEngine());
}
void BM_Pbkdf2OwnPortable(benchmark::State& state) {
  ownPbkdf2(state, sha256::Engine::Portable);
}

void BM_Pbkdf2OpenSSL(benchmark::State& state) {
  const int iterations = static_cast<int>(state.range(0));
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPin.data(), int(kPin.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()), int(kSalt.size()),
                      iterations, EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

// The argument becomes state.range(0), the iteration count, so all three derivations do 310000
// rounds.
BENCHMARK(BM_Pbkdf2Own)->Arg(310000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2OpenSSL)->Arg(310000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2OwnPortable)->Arg(310000)->Unit(benchmark::kMillisecond);

struct Sealed {
  PrivateKey key;
  EncryptedKey doc;
};

// The static is built on the first call only. Callers fetch it before their timed loop, which
// keeps key generation and sealing out of the figures.
const Sealed& sealedKey() {
  static const Sealed sealed = [] {
    Sealed s;
    s.key = std::move(*generatePrivateKey());
    s.doc = *encryptPortablePrivate(s.key, kPin);
    return s;
  }();
  return sealed;
}

// An unlock with stored unlock material: what a trusted Mac pays per sign.
void BM_DecryptPrivateKey(benchmark::State& state) {
  const Sealed& s = sealedKey();
  for (auto _ : state) {
    auto key = decryptPrivateKey(s.doc.Unlock, s.doc.Payload);
    if (!key) state.SkipWithError(key.error().message.c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DecryptPrivateKey)->Unit(benchmark::kMicrosecond);

// A PIN entry: the derivation then the proving unlock.
void BM_DerivePortableUnlock(benchmark::State& state) {
  const Sealed& s = sealedKey();
  for (auto _ : state) {
    // The PIN has to be the one the document was sealed with, or the proving unlock fails and the
    // benchmark reports an error.
    auto unlock = derivePortableUnlock(kPin, s.doc.Payload);
    if (!unlock) state.SkipWithError(unlock.error().message.c_str());
    benchmark::DoNotOptimize(unlock);
  }
}
BENCHMARK(BM_DerivePortableUnlock)->Unit(benchmark::kMillisecond);

void BM_SignRaw(benchmark::State& state) {
  const Sealed& s = sealedKey();
  for (auto _ : state) {
    // Signs with the key kept in the clear, so no unlock is included in this time.
    auto sig = signRaw(s.key, "login challenge 0123456789abcdef");
    if (!sig) state.SkipWithError(sig.error().message.c_str());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignRaw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
