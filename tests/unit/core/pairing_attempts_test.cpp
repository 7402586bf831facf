#include "core/pairing_attempts.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto {
namespace {

using namespace std::chrono_literals;
using Gate = PairingAttempts::Gate;
using A = PairingAttempts;

const auto t0 = A::Clock::time_point{} + 1000h;

std::string site(int i) {
  return "https://s" + std::to_string(i) + ".evil.example";
}

// One page's wrong codes lock only that page; the real page still pairs.
TEST(PairingAttempts, AnOriginLocksOnlyItself) {
  A a;
  for (int i = 1; i <= A::kPerOrigin; ++i) {
    const auto f = a.fail("https://evil.example", t0);
    EXPECT_EQ(f.originFailures, i);
    EXPECT_EQ(f.remaining, A::kPerOrigin - i);
    EXPECT_FALSE(f.codeReplaced);
  }
  EXPECT_EQ(a.admit("https://evil.example", t0 + 24h).gate, Gate::OriginLocked);
  EXPECT_EQ(a.admit("https://evil.example", t0).originFailures, A::kPerOrigin);
  EXPECT_FALSE(a.codeShowable("https://evil.example", t0));
  EXPECT_EQ(a.admit("https://zanto.example", t0).gate, Gate::Open);
  EXPECT_TRUE(a.codeShowable("https://zanto.example", t0));

  // A right code starts that origin afresh, and no other.
  a.fail("https://zanto.example", t0);
  a.succeed("https://zanto.example");
  EXPECT_EQ(a.admit("https://zanto.example", t0).originFailures, 0);
  EXPECT_EQ(a.admit("https://evil.example", t0).gate, Gate::OriginLocked);
}

// Many origins together have kPerCode tries at a code; then it is replaced
// and the fresh one opens after a back-off that doubles each time. The table
// never holds more origins than one code's tries.
TEST(PairingAttempts, AllOriginsTogetherAreBoundedInTime) {
  A a;
  auto now = t0;
  std::vector<std::chrono::minutes> backoffs;
  int origin = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 1; i <= A::kPerCode; ++i) {
      const auto f = a.fail(site(origin++), now);
      EXPECT_LE(a.originsKept(), static_cast<std::size_t>(A::kPerCode));
      EXPECT_EQ(f.codeReplaced, i == A::kPerCode) << round << " " << i;
      if (f.codeReplaced)
        backoffs.push_back(std::chrono::duration_cast<std::chrono::minutes>(f.backoff));
    }
    EXPECT_EQ(a.originsKept(), 0u);
    const auto waiting = a.admit("https://zanto.example", now + 1s);
    EXPECT_EQ(waiting.gate, Gate::BackingOff);
    EXPECT_FALSE(a.codeShowable("https://zanto.example", now + 1s));
    const auto backoff = backoffs.back();
    EXPECT_EQ(waiting.retryIn, backoff - 1s);
    EXPECT_EQ(a.admit("https://zanto.example", now + backoff - 1ms).gate, Gate::BackingOff);
    now += backoff;
    EXPECT_EQ(a.admit("https://zanto.example", now).gate, Gate::Open);
  }
  EXPECT_EQ(backoffs, (std::vector<std::chrono::minutes>{1min, 2min, 4min, 8min}));

  // A locked origin is free again with the fresh code.
  A b;
  for (int i = 0; i < A::kPerOrigin; ++i) b.fail("https://evil.example", t0);
  for (int i = A::kPerOrigin; i < A::kPerCode; ++i) b.fail(site(i), t0);
  EXPECT_EQ(b.admit("https://evil.example", t0 + A::kFirstBackoff).gate, Gate::Open);
}

// The bound the code's tries and the back-off give: within any day, at most
// this many wrong codes from any number of origins.
TEST(PairingAttempts, GuessesInADay) {
  A a;
  auto now = t0;
  const auto end = t0 + 24h;
  int guesses = 0;
  for (int origin = 0; now < end;) {
    auto v = a.admit(site(origin), now);
    if (v.gate == Gate::BackingOff) {
      now += v.retryIn;
      continue;
    }
    a.fail(site(origin++), now);
    ++guesses;
  }
  EXPECT_EQ(guesses, 11 * A::kPerCode);
}

}  // namespace
}  // namespace zanto
