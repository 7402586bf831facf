#include "workflows/erase_consent.h"

#include <gtest/gtest.h>

#include <functional>

#include "media/drives.h"
#include "workflows/portable_drive.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EraseConsentTest : public testing::WorkflowEnv {
 protected:
  const testing::SealedKey key = testing::sealKey("ZANTO-K-123456", "consent pin 1234");

  void file(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  drive stick(const std::string& id) {
    auto d = findDrive(id);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? *d : drive{};
  }
};

// What a volume holds besides keys, from small folders that each show one
// rule.
TEST_F(EraseConsentTest, OnlyKeyFilesTheirCompanionAndTheSystemsOwnTracesAreNotTheUsers) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> fill;
    std::size_t count;
    std::vector<std::string> names;
  };
  const std::string keyName = "Anna-ZANTO-K-123456.zanto";
  const Case cases[] = {
      {"a blank volume", [](const fs::path&) {}, 0, {}},
      {"keys, their companion and the system's traces",
       [&](const fs::path& v) {
         file(v / keyName, key.document);
         file(v / ".zanto" / keyName, key.document);
         file(v / std::string(kCompanionFilename));
         file(v / ("._" + keyName));
         file(v / ".fseventsd" / "0000");
         file(v / ".Spotlight-V100" / "Store");
         file(v / ".DS_Store");
       },
       0,
       {}},
      {"a photo beside a key",
       [&](const fs::path& v) {
         file(v / keyName, key.document);
         file(v / "vacances.jpg");
       },
       1,
       {"vacances.jpg"}},
      {"a folder, and a note in the key folder",
       [&](const fs::path& v) {
         file(v / "Photos" / "a.jpg");
         file(v / ".zanto" / "notes.txt");
       },
       2,
       {".zanto/notes.txt", "Photos/"}},
      {"a file named like a key that is none",
       [&](const fs::path& v) { file(v / keyName, "not a key"); },
       1,
       {keyName}},
      {"a link named like a key",
       [&](const fs::path& v) {
         file(v.parent_path() / "elsewhere.zanto", key.document);
         fs::create_symlink(v.parent_path() / "elsewhere.zanto", v / keyName);
       },
       1,
       {keyName}},
      {"the attributes of a photo",
       [&](const fs::path& v) {
         file(v / "vacances.jpg");
         file(v / "._vacances.jpg");
       },
       2,
       {"._vacances.jpg", "vacances.jpg"}},
      {"many files: the first names and the count",
       [&](const fs::path& v) {
         for (int i = 1; i <= 7; ++i) file(v / ("photo" + std::to_string(i) + ".jpg"));
       },
       7,
       {"photo1.jpg", "photo2.jpg", "photo3.jpg", "photo4.jpg", "photo5.jpg"}},
      {"a name that breaks the line",
       [&](const fs::path& v) { file(v / "a\nEffacer.txt"); },
       1,
       {"a?Effacer.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path v = fs::path(home()) / ("case" + std::to_string(n++)) / "VOL";
    fs::create_directories(v);
    c.fill(v);
    StickContents got;
    addVolumeContents(v.string(), got);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.names, c.names);
    EXPECT_TRUE(got.unreadable.empty());
    EXPECT_EQ(got.onlyKeys(), c.count == 0);
  }
  StickContents missing;
  addVolumeContents(home() + "/none", missing);
  EXPECT_EQ(missing.unreadable, std::vector<std::string>{home() + "/none"});
  EXPECT_FALSE(missing.onlyKeys()) << "a volume that cannot be read is not blank";
}

TEST_F(EraseConsentTest, AStickIsReadVolumeByVolumeAndAVolumeNotMountedCannotBeRead) {
  struct Case {
    const char* what;
    testing::NewStick stick;
    std::optional<std::string> volumesError;
    std::vector<std::string> unreadable;
  };
  const Case cases[] = {
      {"a blank stick", {}, {}, {}},
      {"a mounted volume", {.volumes = {"EMPTY"}}, {}, {}},
      {"a volume not mounted", {.volumes = {"LINUX"}, .mounted = false}, {}, {"disk4s2 non monté"}},
      {"a stick whose details cannot be read",
       {.volumes = {"X"}},
       "exit status 1: Could not get disk info",
       {"exit status 1: Could not get disk info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = plug(c.stick);
    drives().failVolumes(id, c.volumesError);
    drive d;
    d.ID = id;
    d.Name = "USB DISK";
    const StickContents got = stickContents(d);
    EXPECT_EQ(got.unreadable, c.unreadable);
    EXPECT_EQ(got.count, 0u);
    drives().unplug(id);
  }
}

TEST_F(EraseConsentTest, TheDeskIsAskedWithCancelAsDefaultAndOnlyEraseAgrees) {
  const drive d = stick(plug({.volumes = {"PHOTOS"}, .name = "Stick A"}));
  StickContents contents;
  contents.names = {"vacances.jpg", "notes.txt"};
  contents.count = 9;
  contents.unreadable = {"disk4s3 non monté"};
  struct Case {
    const char* what;
    std::function<void()> answerWith;
    std::chrono::milliseconds timeout;
    std::string error;  // empty: agreed
  };
  const Case cases[] = {
      {"erase chosen", [&] { desk().answer("Effacer"); }, 20s, ""},
      {"cancel chosen", [&] { desk().answer("Annuler"); }, 20s,
       "effacement refusé sur ce Mac : le support « Stick A » est conservé"},
      {"the dialog closed", [&] { desk().dismiss(); }, 20s,
       "effacement refusé sur ce Mac : le support « Stick A » est conservé"},
      {"no answer in time", [&] { desk().timeOut(); }, 500ms,
       "effacement non confirmé à temps sur ce Mac : le support « Stick A » est conservé"},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.answerWith();
    Status agreed = askEraseConsent(d, contents, c.timeout);
    EXPECT_EQ(agreed ? std::string() : agreed.error().message, c.error);
    auto all = desk().dialogs();
    ASSERT_EQ(all.size(), shown + 1);
    const testing::ShownDialog& dialog = all[shown++];
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Effacer", "Annuler"}));
    EXPECT_EQ(dialog.defaultButton, "Annuler");
    EXPECT_EQ(dialog.cancelButton, "Annuler");
    EXPECT_EQ(dialog.title, "ZANTO Sorvane");
    EXPECT_EQ(dialog.prompt,
              "Le Centre ZANTO demande d'effacer le support « Stick A » (16.0 GB) sur ce Mac.\n\n"
              "Il contient 9 éléments qui ne sont pas des ZANTO KEY : vacances.jpg, notes.txt et "
              "7 autres.\nContenu illisible : disk4s3 non monté.\n\nTout ce qu'il contient sera "
              "définitivement effacé. Choisissez Effacer seulement si vous avez préparé ce support "
              "pour une nouvelle ZANTO KEY.");
  }
  StickContents one;
  one.names = {"vacances.jpg"};
  one.count = 1;
  EXPECT_NE(eraseConsentPrompt(d, one).find(
                "Il contient 1 élément qui n'est pas une ZANTO KEY : vacances.jpg.\n\nTout"),
            std::string::npos);
}

}  // namespace
}  // namespace zanto
