#pragma once
// SHA-256 for the PIN derivation, with the compression function in two
// engines: the x86 SHA extensions when the CPU has them, portable C++
// otherwise. The engine is chosen once at run time; both give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zanto::sha256 {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kDigestSize = 32;

// The eight chaining words a..h.
struct State {
  std::uint32_t h[8];
};

inline constexpr State kInitialState = {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f,
                                         0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};

enum class Engine { Portable, ShaExtensions };

// True when this CPU can run the SHA-extension engine.
bool shaExtensionsAvailable();

// The engine in use: the SHA extensions where available, else portable.
Engine activeEngine();

// Switches the engine for the whole process (tests and benchmarks compare
// both). Returns false, changing nothing, when the CPU lacks it.
bool selectEngine(Engine engine);

const char* engineName(Engine engine);

// Runs the compression function over whole 64-byte blocks.
void compress(State& state, const unsigned char* blocks, std::size_t count);

// The PBKDF2 iteration loop once the HMAC key is absorbed: inner and outer
// are the states after the padded key block; u holds U1 on entry. Runs
// U(j) = HMAC(U(j-1)) for j = 2..iterations and XORs every U into t, which
// starts as U1. Two compressions per iteration, kept in registers.
void hmacIterate(const State& inner, const State& outer, const unsigned char u[kDigestSize],
                 unsigned char t[kDigestSize], long iterations);

// Incremental hashing, optionally resumed from a state that has already
// absorbed a whole number of blocks (HMAC continues after its key block).
class Hasher {
 public:
  Hasher() = default;
  Hasher(const State& resumed, std::uint64_t absorbedBytes);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  // Pads, writes the 32-byte digest and leaves the hasher spent.
  void finish(unsigned char out[kDigestSize]);

 private:
  State state_ = kInitialState;
  std::uint64_t length_ = 0;
  unsigned char buffer_[kBlockSize] = {};
  std::size_t buffered_ = 0;
};

std::string digest(std::string_view data);

// Big-endian digest bytes of a state.
void stateBytes(const State& state, unsigned char out[kDigestSize]);

}  // namespace zanto::sha256
