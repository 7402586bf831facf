#include "app/handover.h"

#include <gtest/gtest.h>

namespace zanto {
namespace {

// Which running version a launch takes over from: only one that comes
// before its own, number by number.
TEST(VersionBefore, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  const Case cases[] = {
      {"1.6.41", "1.6.42", true}, {"1.6.42", "1.6.42", false}, {"1.6.43", "1.6.42", false},
      {"1.6.9", "1.6.10", true},  {"1.10.0", "1.9.99", false}, {"1.6", "1.6.1", true},
      {"1.6.0", "1.6", false},    {"", "1.6.42", true},        {"1.x.3", "1.1.0", true},
      {"2", "1.99.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionBefore(c.a, c.b), c.before) << c.a << " " << c.b;
}

}  // namespace
}  // namespace zanto
