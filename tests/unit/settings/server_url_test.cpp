#include "settings/server_url.h"

#include <gtest/gtest.h>

namespace zanto {
namespace {

TEST(NormalizeServerURL, Table) {
  struct Case {
    const char* input;
    const char* origin;  // nullptr when refused
    std::string_view error;
  };
  const Case cases[] = {
      {"https://zanto.example", "https://zanto.example", {}},
      {"  https://Zanto.Example:8443/login.php?x=1#top \t", "https://zanto.example:8443", {}},
      {"HTTPS://zanto.example/", "https://zanto.example", {}},
      {"https://zanto.example:", "https://zanto.example", {}},
      {"https://[2001:db8::1]:443/x", "https://[2001:db8::1]", {}},
      {"https://LocalHost:0443", "https://localhost", {}},
      {"http://localhost:80/", "http://localhost", {}},
      {"http://localhost:8080/path", "http://localhost:8080", {}},
      {"http://127.0.0.1", "http://127.0.0.1", {}},
      {"https://zanto.example/a b", "https://zanto.example", {}},
      {"", nullptr, kServerURLEmpty},
      {" \t\n", nullptr, kServerURLEmpty},
      {"zanto.example", nullptr, kServerURLInvalid},
      {"localhost:8080", nullptr, kServerURLInvalid},
      {"https://user@zanto.example", nullptr, kServerURLInvalid},
      {"https://user:pw@zanto.example", nullptr, kServerURLInvalid},
      {"https://", nullptr, kServerURLInvalid},
      {"https:///path", nullptr, kServerURLInvalid},
      {"https://:443", nullptr, kServerURLInvalid},
      {"https://zanto.example:44x3", nullptr, kServerURLInvalid},
      {"https://zan to.example", nullptr, kServerURLInvalid},
      // A Unicode blank at the end of the host would be lost by the settings
      // file's reader, which trims values.
      {"https://zanto.example\u00a0/login", nullptr, kServerURLInvalid},
      {"https://zanto\u3000example", nullptr, kServerURLInvalid},
      {"https://z\u00e4nto.example", "https://xn--znto-loa.example", {}},
      {"https://z\u0430nto.veltra.example/login", "https://xn--znto-53d.veltra.example", {}},
      {"https://zanto\u202e.example", nullptr, kServerURLInvalid},
      {"https://-\u00e9.example", nullptr, kServerURLInvalid},
      {"https://zanto.example/%zz", nullptr, kServerURLInvalid},
      {"https://zanto.example\x01", nullptr, kServerURLInvalid},
      {"https://[::1", nullptr, kServerURLInvalid},
      {":8080", nullptr, kServerURLInvalid},
      {"http://zanto.example", nullptr, kServerURLNeedsHTTPS},
      {"http://LOCALHOST:8080", "http://localhost:8080", {}},
      {"http://127.0.0.2", nullptr, kServerURLNeedsHTTPS},
      {"http://[::1]:8080", nullptr, kServerURLNeedsHTTPS},
      {"ftp://zanto.example", nullptr, kServerURLNeedsHTTPS},
      {"//zanto.example", nullptr, kServerURLNeedsHTTPS},
  };
  for (const auto& c : cases) {
    auto got = normalizeServerURL(c.input);
    if (c.origin) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message;
      EXPECT_EQ(*got, c.origin) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().message, c.error) << c.input;
    }
  }
}

// How earlier versions spelled an origin: the same checks, the host's case
// and the port as written.
TEST(ServerOriginAsWritten, KeepsTheHostCaseAndThePort) {
  // Blanks and the path still go and the scheme is lowered, but the host keeps its capitals and
  // :443 stays, unlike in normalizeServerURL.
  EXPECT_EQ(*serverOriginAsWritten(" HTTPS://LocalHost:443/login.php "), "https://LocalHost:443");
  EXPECT_EQ(*serverOriginAsWritten("http://LOCALHOST:8080"), "http://LOCALHOST:8080");
  EXPECT_EQ(serverOriginAsWritten("http://zanto.example").error().message, kServerURLNeedsHTTPS);
}

TEST(SameServerOrigin, IgnoresTrailingSlashesBlanksCaseAndDefaultPorts) {
  EXPECT_TRUE(sameServerOrigin("https://Zanto.Example//", " https://zanto.example"));
  EXPECT_TRUE(sameServerOrigin("https://zanto.example:443", "https://ZANTO.example/"));
  // A port that is not the scheme's default makes a different origin.
  EXPECT_FALSE(sameServerOrigin("https://zanto.example", "https://zanto.example:8443"));
  EXPECT_EQ(trimOrigin(" https://a.example/// "), "https://a.example");
}

}  // namespace
}  // namespace zanto
