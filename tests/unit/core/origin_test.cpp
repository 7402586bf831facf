#include "core/origin.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace zanto {
namespace {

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
      // Letters beyond ASCII in their IDNA form: a look-alike shows as what it is.
      {"https://Z\u00c4NTO.example", "https://xn--znto-loa.example"},
      {"https://z\u0430nto.veltra.example", "https://xn--znto-53d.veltra.example"},
      {"https://stra\u00dfe.example:8443", "https://xn--strae-oqa.example:8443"},
      {"https://\u2603.example", "https://xn--n3h.example"},
      {"https://a\u3002b.example", "https://a.b.example"},
      // IDNA refuses it: not canonical.
      {"https://z\u202enta.example", "https://z\u202enta.example"},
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
  EXPECT_TRUE(sameOrigin("https://Z\u00c4nto.example", "https://xn--znto-loa.example"));
  EXPECT_FALSE(sameOrigin("https://z\u0430nto.example", "https://zanto.example"));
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
