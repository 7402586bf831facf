/*
 * Checks that Secret and wipeAll overwrite the memory they give up, by keeping a raw pointer to
 * the buffer and reading it again after the text was moved, cleared or wiped. The pointer is taken
 * before each such step, since the object may no longer lead to the old bytes afterwards.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zanto {
namespace {

bool allZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A short text lives inside the string object itself and is copied, not
// moved: what stays behind in the source must be overwritten too.
TEST(Secret, NoCopyStaysBehindWhenTakenOrMoved) {
  for (std::string text : {std::string("1234567"), std::string(40, 'p')}) {
    SCOPED_TRACE(text.size());
    std::string source = text;
    const char* before = source.data();
    // Seven characters fit inside the string object, 40 do not; a long text's heap buffer is
    // handed over, so its old address is not checked.
    const bool inline_ = text.size() < 16;
    Secret taken(std::move(source));
    EXPECT_EQ(taken.view(), text);
    if (inline_) {
      EXPECT_TRUE(allZero(before, text.size()));
    }

    const char* held = taken.view().data();
    Secret moved(std::move(taken));
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(taken.empty());
    if (inline_) {
      EXPECT_TRUE(allZero(held, text.size()));
    }

    Secret assigned = Secret::copyOf("earlier value");
    const char* assignedHeld = moved.view().data();
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), text);
    if (inline_) {
      EXPECT_TRUE(allZero(assignedHeld, text.size()));
    }
  }
}

TEST(Secret, GrowingKeepsTheBytesAndClearEmpties) {
  Secret s;
  std::string want;
  for (int i = 0; i < 100; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    s.push_back(c);
    want.push_back(c);
  }
  EXPECT_EQ(s.view(), want);
  const char* p = s.view().data();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(allZero(p, want.size()));
}

TEST(Secret, WipeAllReachesSpareCapacity) {
  std::string text = "secret PIN typed by the user";
  // The size drops from 28 to 6 while the capacity stays, so old characters still lie beyond the
  // end.
  text.resize(6);  // the rest stays in the buffer
  const char* p = text.data();
  const std::size_t capacity = text.capacity();
  wipeAll(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(allZero(p, capacity));
}

}  // namespace
}  // namespace zanto
