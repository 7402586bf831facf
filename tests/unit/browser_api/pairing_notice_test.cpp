#include <gtest/gtest.h>

#include "browser_api/pairing.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

// Many subdomains of one site asking for the code: after a short burst,
// one notice per 10 s across all origins; an origin once a minute.
TEST(CodeNoticeLimiter, PerOriginAndInTotal) {
  CodeNoticeLimiter limiter;
  const auto t0 = CodeNoticeLimiter::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::string origin;
    bool shown;
  };
  const Step steps[] = {
      {0ms, "https://a.example", true},
      {0ms, "https://a.example", false},
      {1ms, "https://s1.evil.example", true},
      {2ms, "https://s2.evil.example", true},
      {3ms, "https://s3.evil.example", true},
      {4ms, "https://s4.evil.example", true},
      {5ms, "https://s5.evil.example", false},
      {9999ms, "https://s6.evil.example", false},
      {10001ms, "https://s7.evil.example", true},
      {10002ms, "https://s8.evil.example", false},
      {20001ms, "https://s8.evil.example", true},
      {59999ms, "https://a.example", false},
      {60000ms, "https://a.example", true},
      {60001ms, "https://s9.evil.example", true},
      {60002ms, "https://s10.evil.example", true},
  };
  for (const auto& s : steps)
    EXPECT_EQ(limiter.claim(s.origin, t0 + s.at), s.shown) << s.origin << " at " << s.at.count();
  // After a quiet spell the burst is back, but no more.
  int shown = 0;
  for (int i = 0; i < 20; ++i)
    shown += limiter.claim("https://q" + std::to_string(i) + ".example", t0 + 1h) ? 1 : 0;
  EXPECT_EQ(shown, CodeNoticeLimiter::kBurst);
}

}  // namespace
}  // namespace zanto
