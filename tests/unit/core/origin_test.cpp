/*
 * Checks three text rules: one spelling for equal origins, a filter for text that may go into a
 * header, and the repair of invalid UTF-8. Each is a plain function from text to result, tested on
 * literal input.
 */
#include "core/origin.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace zanto {
namespace {

// A port is dropped only when it is the default of its own scheme, so https keeps :80. Leading
// zeros go first, which makes :0443 a default port too. Lowercasing touches ASCII letters only.
TEST(CanonicalOrigin, OneSpellingForEveryWayOfWritingTheSameOrigin) {
  struct Case {
    const char* written;
    const char* canonical;
  };
  const Case cases[] = {
      {"https://zanto.example", "https://zanto.example"},
      {" HTTPS://Zanto.EXAMPLE/// ", "https://zanto.example"},
      {"https://LocalHost:8443", "https://localhost:8443"},
      {"https://zanto.example:443", "https://zanto.example"},
      {"https://zanto.example:0443/", "https://zanto.example"},
      {"https://zanto.example:", "https://zanto.example"},
      {"https://zanto.example:80", "https://zanto.example:80"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080"},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"https://Z\u00c4NTO.example", "https://z\u00c4nto.example"},
      // Not "scheme://host[:port]": only blanks and trailing "/" go.
      {"https://zanto.example/Path", "https://zanto.example/Path"},
      {"https://User@Zanto.example", "https://User@Zanto.example"},
      {"https://zanto.example:44x3", "https://zanto.example:44x3"},
      {"Zanto.Example", "Zanto.Example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalOrigin(c.written), c.canonical) << c.written;
  EXPECT_TRUE(sameOrigin("https://LocalHost:8443/", "https://localhost:8443"));
  EXPECT_FALSE(sameOrigin("https://localhost:8443", "https://localhost:8444"));
}

// An empty string is refused as well, along with blanks, control characters and non-ASCII bytes.
TEST(VisibleASCII, NothingThatCouldEndAHeader) {
  EXPECT_TRUE(visibleASCII("zsv_A-b_9.~!"));
  for (const char* bad : {"", "a b", "a\r\nX-Injected: yes", "a\tb", "caf\xc3\xa9", "a\x7f"})
    EXPECT_FALSE(visibleASCII(bad)) << bad;
}

TEST(RepairUtf8, EachInvalidByteBecomesOneReplacementCharacter) {
  EXPECT_EQ(repairUtf8("caf\xc3\xa9 \xef\xbf\xbd"), "caf\xc3\xa9 \xef\xbf\xbd");
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(repairUtf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(repairUtf8("\xc3"), "\xef\xbf\xbd");
  // None of the three bytes is valid by itself, so three replacements come out, not one.
  EXPECT_EQ(repairUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd") << "a surrogate";
}

}  // namespace
}  // namespace zanto
