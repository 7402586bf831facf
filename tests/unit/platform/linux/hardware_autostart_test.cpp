#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_hardware.h"
#include "platform/linux/xdg_autostart.h"

namespace zanto::platform::freedesktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content, since an output stream truncates by default. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the next line
// reads it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. root_ copies the result before the array goes out of scope.
    char pattern[] = "/tmp/zanto-linux-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(LinuxHardware, ReadsTheSystemsOwnDescriptionFiles) {
  EXPECT_EQ(osReleaseName("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the result is NAME, a blank and VERSION_ID. Single-quoted and bare values
  // are both read.
  EXPECT_EQ(osReleaseName("NAME='Fedora Linux'\nVERSION_ID=40\n"), "Fedora Linux 40");
  EXPECT_EQ(osReleaseName("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(osReleaseName(""), "");
  // The first model name wins, so the second processor's "other" is ignored.
  EXPECT_EQ(cpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                         "model name\t: Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz\n"
                         "processor\t: 1\nmodel name\t: other\n"),
            "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz");
  // With no model name line, the Hardware line is the fallback.
  EXPECT_EQ(cpuModelName("processor : 0\nBogoMIPS : 48.00\nHardware : BCM2835\n"), "BCM2835");
  EXPECT_EQ(cpuModelName("processor : 0\n"), "");
  EXPECT_EQ(dmiValue("LENOVO\n"), "LENOVO");
  // Stock texts left in the firmware count as no value at all, with or without a final line feed.
  EXPECT_EQ(dmiValue("To Be Filled By O.E.M.\n"), "");
  EXPECT_EQ(dmiValue("System Product Name"), "");
}

TEST_F(TempDir, DescribesTheMachineFromItsFiles) {
  put(root_ / "sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
  put(root_ / "sys/class/dmi/id/product_name", "Latitude 7490\n");
  put(root_ / "proc/cpuinfo", "model name\t: Intel(R) Core(TM) i5-8350U\n");
  put(root_ / "etc/os-release", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\n");
  put(root_ / "etc/machine-id", "0f3a9c5e2b7d4e8f9a1b2c3d4e5f6a7b\n");
  HardwareFacts facts = collectLinuxHardware(root_.string());
  EXPECT_EQ(facts.description.Platform, "linux");
  EXPECT_EQ(facts.description.PlatformLabel, "Linux");
  EXPECT_EQ(facts.description.DeviceClass, "Ordinateur");
  EXPECT_EQ(facts.description.Manufacturer, "Dell Inc.");
  EXPECT_EQ(facts.description.Model, "Latitude 7490");
  EXPECT_EQ(facts.description.CPU, "Intel(R) Core(TM) i5-8350U");
  EXPECT_EQ(facts.description.OSVersion, "Ubuntu 24.04 LTS");
  EXPECT_EQ(facts.machineID, "0f3a9c5e2b7d4e8f9a1b2c3d4e5f6a7b");

  // With the first file gone, the D-Bus copy of the machine ID is read. The short "abc" also shows
  // that no length is required there.
  fs::remove(root_ / "etc/machine-id");
  put(root_ / "var/lib/dbus/machine-id", "abc\n");
  EXPECT_EQ(collectLinuxHardware(root_.string()).machineID, "abc");
}

TEST(XdgAutostart, ExecQuotesWhatTheDesktopEntryRulesAskFor) {
  struct Case {
    std::vector<std::string> args;
    const char* exec;
  } cases[] = {
      {{"/usr/bin/zanto_sorvane-linux", "--autostart"}, "/usr/bin/zanto_sorvane-linux --autostart"},
      {{"/home/a b/zanto", "--autostart"}, "\"/home/a b/zanto\" --autostart"},
      // GLib would look for "/opt/100%%/z" itself.
      {{"/opt/100%/z", "--autostart"},
       "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" \"/opt/100%%/z\" --autostart"},
      {{"/opt/$HOME/z"}, "\"/opt/\\\\$HOME/z\""},
      {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
      {{"/opt/\"q\""}, "\"/opt/\\\\\"q\\\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExec(c.args), c.exec) << c.args[0];
}

TEST_F(TempDir, AutostartEntryIsWrittenReportedAndRemoved) {
  const AutostartPlace place{(root_ / "config/autostart").string(), "/opt/ZANTO Sorvane/zanto"};
  const fs::path entry = root_ / "config/autostart/veltra.zanto-sorvane.desktop";

  AutoStartResult off = xdgAutoStartStatus(place);
  EXPECT_TRUE(off.ok());
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.method, "XDG autostart");

  AutoStartResult on = xdgSetAutoStart(true, place);
  ASSERT_TRUE(on.ok()) << on.outcome.error().message;
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.method, "XDG autostart · moteur");
  const std::string text = slurp(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/ZANTO Sorvane/zanto\" --autostart\n"), std::string::npos);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  AutoStartResult status = xdgAutoStartStatus(place);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.method, "XDG autostart");

  // Turned off by the desktop's own switch, or another program's entry.
  put(entry, text + "Hidden=true\n");
  EXPECT_FALSE(xdgAutoStartStatus(place).enabled);
  put(entry, "[Desktop Entry]\nExec=/usr/bin/other\n");
  EXPECT_FALSE(xdgAutoStartStatus(place).enabled);

  // Named through the shell, a program whose path holds "%" still reads as ours.
  const AutostartPlace percent{place.folder, "/opt/100% ZANTO/zanto"};
  ASSERT_TRUE(xdgSetAutoStart(true, percent).ok());
  EXPECT_TRUE(xdgAutoStartStatus(percent).enabled);
  EXPECT_FALSE(xdgAutoStartStatus(place).enabled);

  AutoStartResult disabled = xdgSetAutoStart(false, place);
  EXPECT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled.enabled);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(xdgSetAutoStart(false, place).ok()) << "already off";

  AutoStartResult noExe = xdgSetAutoStart(true, {place.folder, ""});
  ASSERT_FALSE(noExe.ok());
  EXPECT_EQ(noExe.outcome.error().message, "cannot find executable path");
  EXPECT_EQ(noExe.method, "XDG autostart");
}

TEST(LinuxDialogs, TheQuestionDialogGivesBackTheButtonChosen) {
  const ButtonsDialog d{.prompt = "Autoriser <b>x</b> ?",
                        .title = "ZANTO",
                        .buttons = {"Refuser", "Plus tard", "Autoriser"},
                        .defaultButton = "Autoriser",
                        .cancelButton = "Refuser",
                        .timeout = std::chrono::seconds(100)};
  // The default button becomes the OK label, the cancel button the cancel label, and the one left
  // over an extra button. The time-out argument is one second above the requested one, so 100
  // becomes 101.
  const auto args = buttonsArguments(d);
  for (const char* want :
       {"--question", "--no-markup", "--ok-label=Autoriser", "--cancel-label=Refuser",
        "--extra-button=Plus tard", "--timeout=101", "--text=Autoriser <b>x</b> ?"})
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  // Success means the default button, whatever was printed. After a failure only a printed label
  // of an extra button counts as a choice; no output, the cancel label and an unknown label all
  // give nothing.
  struct Case {
    bool succeeded;
    const char* output;
    std::optional<std::string> chosen;
  } cases[] = {
      {true, "", "Autoriser"},          {false, "Plus tard\n", "Plus tard"},
      {false, "", std::nullopt},        {false, "Refuser\n", std::nullopt},
      {false, "Autre\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = chosenButton(d, c.succeeded, c.output);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.chosen) << c.output;
  }
}

// Zenity reads backslash escapes in an entry's text and takes "_" in a label
// or a button as a shortcut: what it is given undoes both.
TEST(LinuxDialogs, TextsAndButtonsReachZenitySoThatTheyShowAsTheyAre) {
  const auto code = codeEntryArguments("Navigateur : Safari\\n\\nCODE \\101\nIP : a_b",
                                       "ZANTO · Code", std::chrono::seconds(100));
  EXPECT_EQ(code[2], "--text=Navigateur : Safari\\\\n\\\\nCODE \\\\101\nIP : a__b");
  EXPECT_EQ(hiddenEntryArguments("PIN de C:\\x_y", "Valider", std::chrono::seconds(1))[3],
            "--text=PIN de C:\\\\x__y");

  const ButtonsDialog d{
      .prompt = "Serveur : https://a_b.example\\n",
      .title = "ZANTO Sorvane",
      .buttons = {"Utiliser https://a_b.example", "Conserver https://c_d.example"},
      .defaultButton = "Conserver https://c_d.example",
      .cancelButton = "Conserver https://c_d.example",
      .timeout = std::chrono::seconds(100)};
  const auto args = buttonsArguments(d);
  for (const char* want :
       {"--text=Serveur : https://a_b.example\\n", "--ok-label=Conserver https://c__d.example",
        "--cancel-label=Conserver https://c__d.example",
        "--extra-button=Utiliser https://a__b.example"})
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  const auto chosen = chosenButton(d, false, "Utiliser https://a__b.example\n");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "Utiliser https://a_b.example");
  EXPECT_FALSE(chosenButton(d, false, "Utiliser https://ab.example\n").has_value());
}

TEST(LinuxDialogs, TheHiddenEntryNeverCarriesAnAnswer) {
  // Comparing the whole list fixes the order and rules out any further argument. Fifteen minutes
  // are 900 seconds, passed as 901.
  const auto args = hiddenEntryArguments("PIN pour Alice", "Valider", std::chrono::minutes(15));
  const std::vector<std::string> want = {"--entry",
                                         "--hide-text",
                                         "--title=ZANTO Sorvane",
                                         "--text=PIN pour Alice",
                                         "--ok-label=Valider",
                                         "--cancel-label=Annuler",
                                         "--timeout=901"};
  EXPECT_EQ(args, want);
}

}  // namespace
}  // namespace zanto::platform::freedesktop
