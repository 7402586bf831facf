#include "core/parallel.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto {
namespace {

// Results land in input order whatever the thread that made them; bools too,
// whose std::vector packs eight to a byte (ThreadSanitizer reports a shared
// byte written from two threads).
TEST(ParallelMap, EveryResultInItsPlace) {
  for (std::size_t limit : {1u, 3u, 16u}) {
    auto flags = parallelMap<bool>(
        5000, [](std::size_t i) { return (i * 7) % 3 == 0; }, limit);
    ASSERT_EQ(flags.size(), 5000u);
    for (std::size_t i = 0; i < flags.size(); ++i) ASSERT_EQ(flags[i], (i * 7) % 3 == 0) << i;
    auto texts = parallelMap<std::string>(
        300, [](std::size_t i) { return std::to_string(i); }, limit);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i));
  }
  EXPECT_TRUE(parallelMap<int>(0, [](std::size_t) { return 1; }).empty());
}

}  // namespace
}  // namespace zanto
