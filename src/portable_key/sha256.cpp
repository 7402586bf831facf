/*
 * Hashes 64-byte blocks through one of two interchangeable engines, and builds incremental hashing
 * and the PBKDF2 loop on top. compress and hmacIterate read the process-wide engine slot once per
 * call and hand over to the matching version. Hasher gathers input into blocks for compress, and
 * its finish adds the padding. Between calls a State holds plain words a..h whichever engine ran,
 * so the engine may change in the middle of a message. Message and digest bytes are big-endian and
 * are converted to words at the edges.
 */
#include "portable_key/sha256.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Gates both the intrinsics code and the dispatch to it; elsewhere a stub detector reports no
// support, so the portable engine is the one used.
#define ZANTO_SHA_X86 1
#endif

namespace zanto::sha256 {
namespace {

// The alignment is required: the SHA engine reads four constants at a time with _mm_load_si128,
// which faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Message words 8..15 of the second block of an HMAC over a 32-byte value:
// the padding bit and the length, 64 + 32 bytes = 768 bits.
constexpr std::uint32_t kShortPad[8] = {0x80000000, 0, 0, 0, 0, 0, 0, 768};

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow
// a signed int. Bytes 00 00 03 00 give 768.
inline std::uint32_t loadBE(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

inline void storeBE(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// ---- portable engine -------------------------------------------------------

// w is the caller's schedule scratch, wiped by the caller once at the end
// rather than after every block.
void compressWords(State& state, const std::uint32_t message[16], std::uint32_t w[64]) {
  for (int i = 0; i < 16; ++i) w[i] = message[i];
#pragma GCC unroll 48
  // Word i depends on the words 16, 15, 7 and 2 places back, so the schedule has to be filled in
  // ascending order.
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3];
  std::uint32_t e = state.h[4], f = state.h[5], g = state.h[6], h = state.h[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    // t1 mixes in the round constant and the message word, with e choosing bit by bit between f
    // and g; t2 takes the bitwise majority of a, b and c.
    std::uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the state from before the rounds is part of SHA-256: without it the rounds could be run
  // backwards from the result.
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
  state.h[5] += f;
  state.h[6] += g;
  state.h[7] += h;
}

// A count of 0 leaves the state as it was. The scratch arrays are shared by the whole run and
// wiped once after the last block.
void compressPortable(State& state, const unsigned char* blocks, std::size_t count) {
  std::uint32_t words[16];
  std::uint32_t w[64];
  for (std::size_t n = 0; n < count; ++n, blocks += kBlockSize) {
    for (int i = 0; i < 16; ++i) words[i] = loadBE(blocks + 4 * i);
    compressWords(state, words, w);
  }
  OPENSSL_cleanse(words, sizeof words);
  OPENSSL_cleanse(w, sizeof w);
}

// Works on words throughout, so bytes are converted on entry and exit but not per iteration. With
// iterations = 3 the loop runs for j = 1 and 2, adding U2 and U3 in four compressions; with 1 or
// less, t keeps its value.
void hmacIteratePortable(const State& inner, const State& outer, const unsigned char u[kDigestSize],
                         unsigned char t[kDigestSize], long iterations) {
  std::uint32_t block[16];
  std::uint32_t acc[8];
  std::uint32_t w[64];
  State s;
  for (int i = 0; i < 8; ++i) {
    block[i] = loadBE(u + 4 * i);
    acc[i] = loadBE(t + 4 * i);
    // The upper half is set once: the copies in the loop overwrite words 0..7, and the same
    // padding fits the inner and the outer hash because both cover a 64-byte key block plus 32
    // bytes.
    block[8 + i] = kShortPad[i];
  }
  for (long j = 1; j < iterations; ++j) {
    s = inner;
    compressWords(s, block, w);
    // The inner digest becomes the message of the outer hash; the second copy below makes the
    // outer digest the message of the next iteration.
    std::memcpy(block, s.h, sizeof s.h);
    s = outer;
    compressWords(s, block, w);
    std::memcpy(block, s.h, sizeof s.h);
    for (int i = 0; i < 8; ++i) acc[i] ^= s.h[i];
  }
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(w, sizeof w);
  // The result must be stored before acc is wiped.
  for (int i = 0; i < 8; ++i) storeBE(t + 4 * i, acc[i]);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(acc, sizeof acc);
}

// ---- SHA-extension engine --------------------------------------------------

#ifdef ZANTO_SHA_X86

#define ZANTO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
// Helpers and their callers carry the same target, so the intrinsics can be inlined without
// enabling these instructions for the rest of the code. Nothing with this target may run before
// detection has succeeded.
#define ZANTO_SHA_INLINE ZANTO_SHA_TARGET inline __attribute__((always_inline))

// All three features are needed: SSSE3 for the byte shuffle and alignr, SSE4.1 for the blends, SHA
// for the rounds and the schedule.
bool detectShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9);
  const bool sse41 = c & (1u << 19);
  // __cpuid_count does not check the leaf itself, so the highest supported leaf is compared with 7
  // first.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The instructions keep the state as the word pairs ABEF and CDGH.
ZANTO_SHA_INLINE void toShaLayout(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh) {
  // The lane names in these notes run from the highest lane down, while the loaded words have a
  // and e in lane 0. 0xB1 swaps neighbours and 0x1B reverses all four; alignr then joins AB with
  // EF, and the blend joins CD with GH.
  __m128i tmp = _mm_shuffle_epi32(abcd, 0xB1);  // CDAB
  efgh = _mm_shuffle_epi32(efgh, 0x1B);         // EFGH
  abef = _mm_alignr_epi8(tmp, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, tmp, 0xF0);
}

// Back to words a..d and e..h, lane 0 first: also the message words of a
// block that starts with this digest.
ZANTO_SHA_INLINE void fromShaLayout(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh) {
  __m128i tmp = _mm_shuffle_epi32(abef, 0x1B);  // FEBA
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  abcd = _mm_blend_epi16(tmp, dchg, 0xF0);
  efgh = _mm_alignr_epi8(dchg, tmp, 8);
}

// Reverses the bytes inside each 32-bit lane: the low four mask bytes are 03 02 01 00. Applying it
// twice restores the input, so one mask serves both loading and storing.
ZANTO_SHA_INLINE __m128i byteSwapMask() {
  return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

// Four rounds with message words m (already in schedule form).
#define ZANTO_SHA_QROUND(k, m)                                                                   \
  do {                                                                                           \
    __m128i wk = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound) + k)); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                                \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));                       \
  } while (0)

// mi holds sigma0-prepared words four groups back; completes the next four.
#define ZANTO_SHA_SCHEDULE(mi, prev, prev2) \
  mi = _mm_sha256msg2_epu32(_mm_add_epi32(mi, _mm_alignr_epi8(prev, prev2, 4)), prev)

// Runs 16 groups of four rounds. m0..m3 act as a ring holding the latest 16 schedule words, and
// each one is replaced by the words 16 places later once its group has used it.
ZANTO_SHA_INLINE void shaBlock(__m128i& abef, __m128i& cdgh, __m128i m0, __m128i m1, __m128i m2,
                               __m128i m3) {
  // Kept for the final addition, as the rounds overwrite both halves.
  const __m128i abefSave = abef;
  const __m128i cdghSave = cdgh;
  // Each group schedules the words of the next one before sigma0 is applied
  // to the words it still needs raw.
  ZANTO_SHA_QROUND(0, m0);
  ZANTO_SHA_QROUND(1, m1);
  m0 = _mm_sha256msg1_epu32(m0, m1);
  ZANTO_SHA_QROUND(2, m2);
  m1 = _mm_sha256msg1_epu32(m1, m2);
  ZANTO_SHA_QROUND(3, m3);
  // Makes words 16..19 in m0: it already holds words 0..3 plus sigma0 of 1..4, alignr supplies
  // words 9..12 (seven back), and msg2 adds sigma1 of words 14..17.
  ZANTO_SHA_SCHEDULE(m0, m3, m2);
  m2 = _mm_sha256msg1_epu32(m2, m3);
  // Two passes, k = 4 and 8, cover rounds 16 to 47. Four groups bring the ring back to m0, so the
  // register names repeat from pass to pass.
  for (int k = 4; k < 12; k += 4) {
    ZANTO_SHA_QROUND(k, m0);
    ZANTO_SHA_SCHEDULE(m1, m0, m3);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    ZANTO_SHA_QROUND(k + 1, m1);
    ZANTO_SHA_SCHEDULE(m2, m1, m0);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    ZANTO_SHA_QROUND(k + 2, m2);
    ZANTO_SHA_SCHEDULE(m3, m2, m1);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    ZANTO_SHA_QROUND(k + 3, m3);
    ZANTO_SHA_SCHEDULE(m0, m3, m2);
    m2 = _mm_sha256msg1_epu32(m2, m3);
  }
  // The last four groups stand outside the loop because the schedule ends at word 63: sigma0 is
  // prepared for m3 alone, and the other preparations would go unused.
  ZANTO_SHA_QROUND(12, m0);
  ZANTO_SHA_SCHEDULE(m1, m0, m3);
  m3 = _mm_sha256msg1_epu32(m3, m0);
  ZANTO_SHA_QROUND(13, m1);
  ZANTO_SHA_SCHEDULE(m2, m1, m0);
  ZANTO_SHA_QROUND(14, m2);
  ZANTO_SHA_SCHEDULE(m3, m2, m1);
  ZANTO_SHA_QROUND(15, m3);
  abef = _mm_add_epi32(abef, abefSave);
  cdgh = _mm_add_epi32(cdgh, cdghSave);
}

#undef ZANTO_SHA_QROUND
#undef ZANTO_SHA_SCHEDULE

// The unaligned load is needed because a State guarantees the alignment of a 32-bit word, not of
// 16 bytes.
ZANTO_SHA_INLINE __m128i loadWords(const std::uint32_t* w) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
}

ZANTO_SHA_TARGET void compressSha(State& state, const unsigned char* blocks, std::size_t count) {
  const __m128i mask = byteSwapMask();
  __m128i abef, cdgh;
  // The state stays in the instruction layout across all blocks and is converted back once after
  // the loop.
  toShaLayout(loadWords(state.h), loadWords(state.h + 4), abef, cdgh);
  for (std::size_t n = 0; n < count; ++n, blocks += kBlockSize) {
    const __m128i* p = reinterpret_cast<const __m128i*>(blocks);
    shaBlock(abef, cdgh, _mm_shuffle_epi8(_mm_loadu_si128(p), mask),
             _mm_shuffle_epi8(_mm_loadu_si128(p + 1), mask),
             _mm_shuffle_epi8(_mm_loadu_si128(p + 2), mask),
             _mm_shuffle_epi8(_mm_loadu_si128(p + 3), mask));
  }
  __m128i abcd, efgh;
  fromShaLayout(abef, cdgh, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.h), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.h + 4), efgh);
}

// Same contract as hmacIteratePortable, with the message halves, both key states and the running
// XOR held as vectors.
ZANTO_SHA_TARGET void hmacIterateSha(const State& inner, const State& outer,
                                     const unsigned char u[kDigestSize],
                                     unsigned char t[kDigestSize], long iterations) {
  const __m128i mask = byteSwapMask();
  __m128i innerAbef, innerCdgh, outerAbef, outerCdgh;
  toShaLayout(loadWords(inner.h), loadWords(inner.h + 4), innerAbef, innerCdgh);
  toShaLayout(loadWords(outer.h), loadWords(outer.h + 4), outerAbef, outerCdgh);
  const __m128i pad0 = loadWords(kShortPad);
  const __m128i pad1 = loadWords(kShortPad + 4);
  const __m128i* up = reinterpret_cast<const __m128i*>(u);
  __m128i* tp = reinterpret_cast<__m128i*>(t);
  __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(up), mask);
  __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(up + 1), mask);
  __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(tp), mask);
  __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(tp + 1), mask);
  for (long j = 1; j < iterations; ++j) {
    __m128i abef = innerAbef, cdgh = innerCdgh;
    shaBlock(abef, cdgh, w0, w1, pad0, pad1);
    // fromShaLayout yields native words in message order, so the digest feeds the next shaBlock
    // directly, with no byte swap until the final store.
    fromShaLayout(abef, cdgh, w0, w1);
    abef = outerAbef;
    cdgh = outerCdgh;
    shaBlock(abef, cdgh, w0, w1, pad0, pad1);
    fromShaLayout(abef, cdgh, w0, w1);
    t0 = _mm_xor_si128(t0, w0);
    t1 = _mm_xor_si128(t1, w1);
  }
  _mm_storeu_si128(tp, _mm_shuffle_epi8(t0, mask));
  _mm_storeu_si128(tp + 1, _mm_shuffle_epi8(t1, mask));
}

#else

bool detectShaExtensions() {
  return false;
}

#endif

// The local static is built on first use, under the language's guard against concurrent
// initialisation, so a call made during static start-up also finds it ready.
std::atomic<Engine>& engineSlot() {
  static std::atomic<Engine> slot{detectShaExtensions() ? Engine::ShaExtensions : Engine::Portable};
  return slot;
}

}  // namespace

bool shaExtensionsAvailable() {
  static const bool available = detectShaExtensions();
  return available;
}

Engine activeEngine() {
  // Relaxed order is enough: no other data is published through this value, and either engine
  // gives the same result.
  return engineSlot().load(std::memory_order_relaxed);
}

// Portable is accepted on every machine. Calls already running finish on the engine they started
// with.
bool selectEngine(Engine engine) {
  if (engine == Engine::ShaExtensions && !shaExtensionsAvailable()) return false;
  engineSlot().store(engine, std::memory_order_relaxed);
  return true;
}

const char* engineName(Engine engine) {
  return engine == Engine::ShaExtensions ? "sha-extensions" : "portable";
}

void compress(State& state, const unsigned char* blocks, std::size_t count) {
#ifdef ZANTO_SHA_X86
  if (activeEngine() == Engine::ShaExtensions) return compressSha(state, blocks, count);
#endif
  compressPortable(state, blocks, count);
}

void hmacIterate(const State& inner, const State& outer, const unsigned char u[kDigestSize],
                 unsigned char t[kDigestSize], long iterations) {
#ifdef ZANTO_SHA_X86
  if (activeEngine() == Engine::ShaExtensions)
    return hmacIterateSha(inner, outer, u, t, iterations);
#endif
  hmacIteratePortable(inner, outer, u, t, iterations);
}

// buffered_ stays 0, so absorbedBytes must be a multiple of 64. It counts towards the padded
// length: resuming at 64 and adding 32 bytes gives 96 bytes, or 768 bits, as in kShortPad.
Hasher::Hasher(const State& resumed, std::uint64_t absorbedBytes)
    : state_(resumed), length_(absorbedBytes) {}

Hasher::~Hasher() {
  OPENSSL_cleanse(&state_, sizeof state_);
  OPENSSL_cleanse(buffer_, sizeof buffer_);
}

// Keeps buffered_ below 64 between calls. With 60 bytes held and 200 arriving, 4 complete the
// buffer, 192 are compressed in place as three blocks, and 4 are kept.
void Hasher::update(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  length_ += n;
  if (buffered_ > 0) {
    std::size_t take = std::min(n, kBlockSize - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // All input is used up here; going on would compress a partly filled block and drop the count.
    if (buffered_ < kBlockSize) return;
    compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  if (n >= kBlockSize) {
    compress(state_, p, n / kBlockSize);
    p += n / kBlockSize * kBlockSize;
    n %= kBlockSize;
  }
  std::memcpy(buffer_, p, n);
  buffered_ = n;
}

void Hasher::finish(unsigned char out[kDigestSize]) {
  const std::uint64_t bits = length_ * 8;
  // There is always room for this byte, because update never leaves a full buffer.
  buffer_[buffered_++] = 0x80;
  // The length takes the last 8 bytes. A 55-byte message reaches 56 here and fits in one block; a
  // 56-byte message reaches 57 and needs a second one.
  if (buffered_ > kBlockSize - 8) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, kBlockSize - 8 - buffered_);
  for (int i = 0; i < 8; ++i)
    buffer_[kBlockSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state_, buffer_, 1);
  // state_ and length_ are not reset, so a further update would continue from the final state
  // instead of starting a new hash.
  buffered_ = 0;
  stateBytes(state_, out);
}

// Returns 32 raw bytes, not hex text; the explicit length keeps zero bytes inside the string.
std::string digest(std::string_view data) {
  Hasher h;
  h.update(data);
  unsigned char out[kDigestSize];
  h.finish(out);
  return std::string(reinterpret_cast<const char*>(out), kDigestSize);
}

void stateBytes(const State& state, unsigned char out[kDigestSize]) {
  for (int i = 0; i < 8; ++i) storeBE(out + 4 * i, state.h[i]);
}

}  // namespace zanto::sha256
