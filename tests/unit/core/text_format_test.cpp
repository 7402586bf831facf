#include "core/text_format.h"

#include <gtest/gtest.h>

#include "core/util.h"

namespace zanto {
namespace {

TEST(Quote, EscapesLikeTheLogFormat) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"clé détectée", "\"clé détectée\""},
      {"\xff", "\"\\xff\""},
      {"a\xE2\x80\xA8"
       "b",
       "\"a\\u2028b\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"emoji \xF0\x9F\x94\x91", "\"emoji \xF0\x9F\x94\x91\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(sprintf("PAIRING OK origin=%q persistent=true", "https://a"),
            "PAIRING OK origin=\"https://a\" persistent=true");
  EXPECT_EQ(sprintf("%s %d %t %t %v", "x", -42, true, false, 7u), "x -42 true false 7");
  EXPECT_EQ(sprintf("%x %x", std::string("\x01\xab"), 255), "01ab ff");
  EXPECT_EQ(sprintf("%.1f %s", 1.25, "KB"), "1.2 KB");
  EXPECT_EQ(sprintf("%w", Error("boom")), "boom");
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf("%02d:%-3s|", 5, "a"), "05:a  |");
  // A format known only at run time is not checked when built: the formatter
  // says what went wrong in the text.
  EXPECT_EQ(formatArgs("%d", {}), "%!d(MISSING)");
  const FmtArg one[] = {FmtArg(1)};
  EXPECT_EQ(formatArgs("%y", one), "%!y(1)");
}

TEST(Duration, GoStyle) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    std::string out;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},        {milliseconds(3), "3ms"},        {milliseconds(1250), "1.25s"},
      {minutes(2), "2m0s"},          {milliseconds(61500), "1m1.5s"}, {hours(1), "1h0m0s"},
      {microseconds(1500), "1.5ms"}, {nanoseconds(999), "999ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.out);
  EXPECT_EQ(formatDurationMillis(microseconds(400)), "0s");
  EXPECT_EQ(formatDurationMillis(microseconds(2600)), "3ms");
  EXPECT_EQ(formatDurationMillis(microseconds(1249700)), "1.25s");
}

TEST(HumanSize, DecimalUnits) {
  struct Case {
    std::int64_t in;
    std::string out;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1500, "1.5 KB"},
      {64000000, "64.0 MB"},
      {16000000000, "16.0 GB"},
      {4000000000000, "4.0 TB"},
      {1200000000000000, "1200.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.in), c.out) << c.in;
}

TEST(ClipText, NormalisesAndCuts) {
  EXPECT_EQ(clipText(std::string("a\0b\t\tc\n d ", 10), 5), "ab c ");
  EXPECT_EQ(clipText("  Mac   Book  ", 100), "Mac Book");
  EXPECT_EQ(clipText("éèàù", 2), "éè");
  EXPECT_EQ(clipText("abc", 3), "abc");
  // Invalid bytes survive untouched when nothing is cut, and become U+FFFD when it is.
  EXPECT_EQ(clipText("a\xff", 5), "a\xff");
  EXPECT_EQ(clipText("a\xff"
                     "bc",
                     2),
            "a\xEF\xBF\xBD");
}

TEST(Random, DigitsAndToken) {
  for (int i = 0; i < 50; ++i) {
    std::string d = randomDigits(6);
    ASSERT_EQ(d.size(), 6u);
    for (char c : d) EXPECT_TRUE(c >= '0' && c <= '9');
    std::string t = randomToken();
    ASSERT_EQ(t.size(), 64u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  EXPECT_NE(randomToken(), randomToken());
}

}  // namespace
}  // namespace zanto
