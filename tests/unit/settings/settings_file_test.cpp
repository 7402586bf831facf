/*
 * Fixes the text format of the settings file in both directions. parseUserSettings turns text into
 * a userSettings, falling back to defaults or earlier values for lines it cannot use, and
 * formatUserSettings writes a fixed layout that must parse back to the same values.
 * serverURLAsWritten reads the same text but keeps the origin's spelling. Two fixture files tie
 * the format to real bytes, and the last test covers the limits on the two periods.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include "support/test_paths.h"

namespace zanto {
namespace {

// These defaults are what the other cases build on: a line that is ignored must leave exactly this
// state.
TEST(ParseUserSettings, EmptyTextGivesDefaults) {
  userSettings s = parseUserSettings("");
  EXPECT_EQ(s, userSettings{});
  EXPECT_TRUE(s.NetworkEnabled);
  EXPECT_EQ(s.DegradedRetrySeconds, 30);
  EXPECT_EQ(s.StartupRefreshSeconds, 3);
  EXPECT_FALSE(s.DashboardOnStartup);
  EXPECT_EQ(s.ServerURL, "");
}

// Each case is one file; the check reads the field the case is about.
TEST(ParseUserSettings, LineRules) {
  struct Case {
    const char* text;
    userSettings want;
  };
  // Builds the expected result from the defaults with one change. The whole struct is compared, so
  // a line that disturbs another field fails as well.
  auto with = [](auto set) {
    userSettings s;
    set(s);
    return s;
  };
  // Repeated keys follow two rules. A bad server_url or number leaves the earlier value, so 5
  // survives a number too large for 64 bits. For server_url_mode and network_enabled the last line
  // decides, and an unknown word gives the default, so "no" after 0 means online. Out-of-range
  // periods are adjusted: 45 becomes 30, 1 becomes 3, 600 becomes 60. Section names do not matter.
  const Case cases[] = {
      {"  SERVER_URL  =  https://Zanto.Example/path?q=1#f  \r\n",
       with([](userSettings& s) { s.ServerURL = "https://zanto.example"; })},
      {"server_url=http://localhost:8080\n",
       with([](userSettings& s) { s.ServerURL = "http://localhost:8080"; })},
      {"server_url=https://first.example\nserver_url=http://other.example\n",
       with([](userSettings& s) { s.ServerURL = "https://first.example"; })},
      {"server_url=https://a.example/?x=y=z\n",
       with([](userSettings& s) { s.ServerURL = "https://a.example"; })},
      {"server_url_mode=User\n", with([](userSettings& s) { s.ManualServerURL = true; })},
      {"server_url_mode=MANUAL\n", with([](userSettings& s) { s.ManualServerURL = true; })},
      {"server_url_mode=1\n", with([](userSettings& s) { s.ManualServerURL = true; })},
      {"server_url_mode=manual\nserver_url_mode=2\n", userSettings{}},
      {"network_enabled=OFF\n", with([](userSettings& s) { s.NetworkEnabled = false; })},
      {"network_enabled=0\n", with([](userSettings& s) { s.NetworkEnabled = false; })},
      {"network_enabled=Disabled\n", with([](userSettings& s) { s.NetworkEnabled = false; })},
      {"network_enabled=0\nnetwork_enabled=no\n", userSettings{}},
      {"network_enabled=0\nnetwork_enabled=\n", userSettings{}},
      {"network_offline_until_unix=-42\n",
       with([](userSettings& s) { s.NetworkOfflineUntilUnix = -42; })},
      {"network_offline_until_unix=+1700000000\n",
       with([](userSettings& s) { s.NetworkOfflineUntilUnix = 1700000000; })},
      {"network_offline_until_unix=5\nnetwork_offline_until_unix=99999999999999999999\n",
       with([](userSettings& s) { s.NetworkOfflineUntilUnix = 5; })},
      {"network_offline_until_unix=12abc\n", userSettings{}},
      {"degraded_retry_seconds=45\n", userSettings{}},
      {"degraded_retry_seconds=0\n", with([](userSettings& s) { s.DegradedRetrySeconds = 0; })},
      {"degraded_retry_seconds=300\n", with([](userSettings& s) { s.DegradedRetrySeconds = 300; })},
      {"degraded_retry_seconds=120\ndegraded_retry_seconds=soon\n",
       with([](userSettings& s) { s.DegradedRetrySeconds = 120; })},
      {"startup_refresh_seconds=1\n", userSettings{}},
      {"startup_refresh_seconds=600\n",
       with([](userSettings& s) { s.StartupRefreshSeconds = 60; })},
      {"startup_refresh_seconds=17\nstartup_refresh_seconds=x\n",
       with([](userSettings& s) { s.StartupRefreshSeconds = 17; })},
      {"dashboard_on_startup=Enabled\n",
       with([](userSettings& s) { s.DashboardOnStartup = true; })},
      {"dashboard_on_startup=1\n", with([](userSettings& s) { s.DashboardOnStartup = true; })},
      {"dashboard_on_startup=yes\n", userSettings{}},
      {"; network_enabled=0\n# network_enabled=0\n[network_enabled=0]\nnetwork_enabled 0\n",
       userSettings{}},
      {"[OTHER]\nnetwork_enabled=0\nunknown=1\n",
       with([](userSettings& s) { s.NetworkEnabled = false; })},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUserSettings(c.text), c.want) << c.text;
}

TEST(FormatUserSettings, FourteenLinesWithCRLFInFixedOrder) {
  // Each field gets a value other than its default, so one that is not written, or not read back,
  // shows in the comparisons below.
  userSettings s;
  s.ServerURL = "https://zanto.example";
  s.ManualServerURL = true;
  s.NetworkEnabled = false;
  s.NetworkOfflineUntilUnix = 1700000900;
  s.DegradedRetrySeconds = 0;
  s.StartupRefreshSeconds = 12;
  s.DashboardOnStartup = true;
  const std::string text = formatUserSettings(s);
  // The exact bytes are compared: six comment lines, the section line and seven keys, each ending
  // in CRLF.
  EXPECT_EQ(text,
            "; ZANTO Sorvane local configuration\r\n"
            "; Editable from the Sorvane Configuration window.\r\n"
            "; If server_url_mode=manual, this URL overrides the server embedded in a "
            "downloaded build.\r\n"
            "; degraded_retry_seconds is used only while ZANTO is offline or no ZANTO KEY is "
            "detected.\r\n"
            "; startup_refresh_seconds controls the startup stabilization burst (minimum 3 "
            "seconds).\r\n"
            "; dashboard_on_startup controls whether the Dashboard window is shown for OS "
            "autostart launches.\r\n"
            "[ZANTO]\r\n"
            "server_url=https://zanto.example\r\n"
            "server_url_mode=manual\r\n"
            "network_enabled=0\r\n"
            "network_offline_until_unix=1700000900\r\n"
            "degraded_retry_seconds=0\r\n"
            "startup_refresh_seconds=12\r\n"
            "dashboard_on_startup=1\r\n");
  EXPECT_EQ(parseUserSettings(text), s);
}

// Binary mode keeps the CRLF line ends. A file that cannot be opened gives an empty string, not an
// error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(::zanto::testing::fixturesDir()) + "/settings/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ParseUserSettings, Fixtures) {
  const std::string written = fixture("as_written.ini");
  // Tells a missing fixture apart from a parsing fault.
  ASSERT_FALSE(written.empty());
  // Values follow the order of the struct's fields: origin, manual mode, network enabled, offline
  // end, retry seconds, refresh seconds, dashboard. Swapped booleans would still compile.
  userSettings w{"https://zanto.example", true, false, 1700000900, 60, 10, true};
  EXPECT_EQ(parseUserSettings(written), w);
  // The formatter must reproduce the fixture byte for byte, so a change to the layout needs a new
  // fixture.
  EXPECT_EQ(formatUserSettings(w), written);

  // No separate check for an empty fixture is needed: empty text would parse to the defaults,
  // which differ from these values.
  userSettings h{"https://zanto.example:8443", true, false, 1700000000, 30, 3, true};
  EXPECT_EQ(parseUserSettings(fixture("hand_edited.ini")), h);
  // How an earlier version read it, and named its Keychain items.
  EXPECT_EQ(serverURLAsWritten(fixture("hand_edited.ini")), "https://Zanto.Example:8443");
  EXPECT_EQ(serverURLAsWritten("server_url=https://a.example\nserver_url=http://b.example\n"),
            "https://a.example")
      << "an invalid line leaves the earlier one";
  // Text without a server_url line gives an empty string.
  EXPECT_EQ(serverURLAsWritten("[ZANTO]\r\nnetwork_enabled=0\r\n"), "");
}

// The two periods are treated differently. The retry period must be one of six values, and
// anything else becomes 30 rather than the nearest one: 301 gives 30, not 300. The refresh period
// is clamped to 3 through 60.
TEST(SettingsPeriods, NormaliseAndClamp) {
  for (int v : {0, 15, 30, 60, 120, 300}) EXPECT_EQ(normalizeDegradedRetrySeconds(v), v);
  for (std::int64_t v :
       {std::int64_t{-15}, std::int64_t{1}, std::int64_t{45}, std::int64_t{301}, INT64_MAX})
    EXPECT_EQ(normalizeDegradedRetrySeconds(v), 30);
  EXPECT_EQ(clampStartupRefreshSeconds(INT64_MIN), 3);
  EXPECT_EQ(clampStartupRefreshSeconds(2), 3);
  EXPECT_EQ(clampStartupRefreshSeconds(3), 3);
  EXPECT_EQ(clampStartupRefreshSeconds(60), 60);
  EXPECT_EQ(clampStartupRefreshSeconds(61), 60);
}

}  // namespace
}  // namespace zanto
