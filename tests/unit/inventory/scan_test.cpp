#include "inventory/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "browser_api/pairing.h"
#include "core/state_dir.h"
#include "inventory/observer.h"
#include "inventory/secure_store.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// A readable key document; scans never unlock, so the sealed part is filler.
std::string keyDocument(const std::string& uid) {
  portablePayload p = portableTemplate();
  p.KeyUID = uid;
  // Derived from the UID, so two files for one key share a public hash and files for different
  // keys do not. The hash checks below depend on this.
  p.PublicKeySPKI = encodeB64u("spki-of-" + uid);
  p.Crypto.Salt = encodeB64u(std::string(16, 's'));
  p.Crypto.IV = encodeB64u(std::string(12, 'i'));
  p.EncryptedPrivateJWK = encodeB64u(std::string(192, 'e'));
  return encodePortableDocument(p);
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the content is on disk before the next scan.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class ScanTest : public testing::MemoryEnv {
 protected:
  void SetUp() override {
    MemoryEnv::SetUp();
    resetKeyObserverForTest();
    resetPairingForTest("000000");
  }
  std::vector<std::string> paths(const std::vector<foundKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.Path);
    return out;
  }
};

TEST_F(ScanTest, VolumeRootAndHiddenFolderWithTheirFilters) {
  const std::string disk = plug({.volumes = {"KEYS"}});
  const fs::path vol = volumesDir() + "/KEYS";
  const std::string uid = "ZANTO-K-111111";
  writeFile(vol / ("Anna-" + uid + ".zanto"), keyDocument(uid));
  writeFile(vol / ".zanto" / ("Anna-" + uid + ".zanto"), keyDocument(uid));
  writeFile(vol / ("ZANTO-K-222222.ztkey"), keyDocument("ZANTO-K-222222"));
  // Left out: wrong UID for the name, too small, a directory, a link, a
  // nested folder, a name of neither form.
  writeFile(vol / "Bob-ZANTO-K-333333.zanto", keyDocument("ZANTO-K-333334"));
  writeFile(vol / "Tiny-ZANTO-K-444444.zanto", std::string(99, ' '));
  fs::create_directories(vol / "Dir-ZANTO-K-555555.zanto");
  fs::create_symlink(vol / ("Anna-" + uid + ".zanto"), vol / "Link-ZANTO-K-111111.zanto");
  writeFile(vol / "deeper" / "Deep-ZANTO-K-666666.zanto", keyDocument("ZANTO-K-666666"));
  writeFile(vol / "notes.json", keyDocument("ZANTO-K-777777"));

  auto keys = scanPortableKeys();
  ASSERT_EQ(paths(keys), (std::vector<std::string>{
                             (vol / ".zanto" / ("Anna-" + uid + ".zanto")).string(),
                             (vol / ("Anna-" + uid + ".zanto")).string(),
                             (vol / "ZANTO-K-222222.ztkey").string(),
                         }));
  const foundKey& k = keys[1];
  EXPECT_EQ(k.KeyUID, uid);
  EXPECT_EQ(k.DriveID, disk);
  EXPECT_EQ(k.Mount, vol.string());
  EXPECT_EQ(keys[0].Mount, vol.string());
  EXPECT_EQ(k.OwnerHint, "Anna");
  EXPECT_EQ(keys[2].OwnerHint, "");
  EXPECT_FALSE(k.Manual);
  EXPECT_FALSE(k.Trusted);
  // SHA-256 of the decoded public key, upper-case hexadecimal.
  EXPECT_EQ(k.PublicHash.size(), 64u);
  EXPECT_EQ(k.PublicHash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(k.PublicHash, keys[0].PublicHash);
  EXPECT_NE(k.PublicHash, keys[2].PublicHash);
  EXPECT_EQ(
      toJson(keys[2]).dump(),
      "{\"key_uid\":\"ZANTO-K-222222\",\"filename\":\"ZANTO-K-222222.ztkey\",\"drive_id\":\"" +
          disk + "\",\"mount\":\"" + vol.string() + "\",\"path\":\"" +
          (vol / "ZANTO-K-222222.ztkey").string() + "\",\"trusted\":false,\"public_hash\":\"" +
          keys[2].PublicHash + "\"}");

  // The first of two keys with one UID is the one whose path sorts first.
  auto found = findPortableKey(uid);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Key.Path, keys[0].Path);
  EXPECT_EQ(found->Payload.KeyUID, uid);
  auto absent = findPortableKey("ZANTO-K-999999");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "ZAVORIVA not present on removable media");
}

// A stick that holds no accepted key is named with the reason, from the
// same directory reads: a file named like a key file whose name the rule
// refuses (an accented owner, a capital extension), one that cannot be read
// as a key, or no key file at all. A stick with a key is not named, whatever
// else it holds.
TEST_F(ScanTest, SticksWithoutAnAcceptedKeyAreNamedWithTheReason) {
  const fs::path volumes = volumesDir();
  const std::string accented = plug({.volumes = {"ACCENTS"}});
  writeFile(volumes / "ACCENTS" / "Élodie-ZANTO-K-100001.zanto", keyDocument("ZANTO-K-100001"));
  writeFile(volumes / "ACCENTS" / ".zanto" / "Anna-ZANTO-K-100002.ZANTO",
            keyDocument("ZANTO-K-100002"));
  writeFile(volumes / "ACCENTS" / "._Élodie-ZANTO-K-100001.zanto", std::string(4096, 'x'));
  writeFile(volumes / "ACCENTS" / "vacances.jpg", "jpeg");
  plug({.volumes = {"BROKEN"}});
  writeFile(volumes / "BROKEN" / "Anna-ZANTO-K-100003.zanto",
            "{\"format\":" + std::string(200, ' '));
  plug({.volumes = {"BLANK"}});
  writeFile(volumes / "BLANK" / "vacances.jpg", "jpeg");
  writeFile(volumes / "BLANK" / "notes.json", keyDocument("ZANTO-K-100004"));
  plug({.volumes = {"KEYS"}});
  writeFile(volumes / "KEYS" / "Anna-ZANTO-K-100005.zanto", keyDocument("ZANTO-K-100005"));
  writeFile(volumes / "KEYS" / "Élodie-ZANTO-K-100006.zanto", keyDocument("ZANTO-K-100006"));

  PortableInventory inventory = scanPortableInventory();
  ASSERT_EQ(inventory.keys.size(), 1u);
  struct Shown {
    std::string mount;
    std::string reason;
    std::vector<std::string> files;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
  for (const auto& m : inventory.mediaWithoutKeys)
    shown.push_back(
        {fs::path(m.Mount).filename().string(), std::string(noKeyReasonName(m.Reason)), m.Files});
  std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.mount < b.mount; });
  EXPECT_EQ(shown, (std::vector<Shown>{
                       {"ACCENTS",
                        "name_not_accepted",
                        {"Élodie-ZANTO-K-100001.zanto", ".zanto/Anna-ZANTO-K-100002.ZANTO"}},
                       {"BLANK", "no_key_file", {}},
                       {"BROKEN", "unreadable", {"Anna-ZANTO-K-100003.zanto"}},
                   }));
  for (const auto& m : inventory.mediaWithoutKeys) {
    if (m.Mount.ends_with("ACCENTS")) {
      EXPECT_EQ(m.DriveID, accented);
    }
  }
  // The keys alone, as every other caller sees them, are the same scan's.
  EXPECT_EQ(paths(scanPortableKeys()), paths(inventory.keys));
}

TEST_F(ScanTest, LinkedKeyFolderIsNotFollowed) {
  // A stick holding only a ".zanto" link to a folder on the Mac's own disk.
  plug({.volumes = {"LINKED"}});
  const fs::path vol = volumesDir() + "/LINKED";
  const fs::path onTheMac = fs::path(home()) / "Documents" / "keys";
  writeFile(onTheMac / "Anna-ZANTO-K-121212.zanto", keyDocument("ZANTO-K-121212"));
  fs::create_symlink(onTheMac, vol / ".zanto");
  EXPECT_TRUE(scanPortableKeys().empty());
  // The same folder as a real one on the medium is searched.
  fs::remove(vol / ".zanto");
  writeFile(vol / ".zanto" / "Anna-ZANTO-K-121212.zanto", keyDocument("ZANTO-K-121212"));
  EXPECT_EQ(scanPortableKeys().size(), 1u);
}

TEST_F(ScanTest, TrustFollowsThePairedOrigin) {
  plug({.volumes = {"KEYS"}});
  const std::string uid = "ZANTO-K-121212";
  writeFile(fs::path(volumesDir()) / "KEYS" / ("Z-" + uid + ".zanto"), keyDocument(uid));
  setPairedOrigin("https://a.example");
  ASSERT_TRUE(secureStorePut(trustRecordName("https://a.example", uid), std::string(32, 'u')));
  ASSERT_TRUE(
      secureStorePut(trustRecordName("https://b.example", "ZANTO-K-999999"), std::string(32, 'u')));
  EXPECT_TRUE(scanPortableKeys().at(0).Trusted);
  setPairedOrigin("https://b.example");
  EXPECT_FALSE(scanPortableKeys().at(0).Trusted);
  // Sixteen bytes are not trust.
  ASSERT_TRUE(secureStorePut(trustRecordName("https://b.example", uid), std::string(16, 'u')));
  EXPECT_FALSE(scanPortableKeys().at(0).Trusted);
}

TEST_F(ScanTest, ManualListRules) {
  plug({.volumes = {"KEYS"}});
  const fs::path vol = fs::path(volumesDir()) / "KEYS";
  const fs::path elsewhere = fs::path(home()) / "Documents";
  writeFile(vol / "On-ZANTO-K-100001.zanto", keyDocument("ZANTO-K-100001"));
  writeFile(elsewhere / "Off-ZANTO-K-100002.zanto", keyDocument("ZANTO-K-100002"));
  writeFile(elsewhere / "odd-name.json", keyDocument("ZANTO-K-100003"));
  writeFile(elsewhere / "Gone-ZANTO-K-100004.zanto", keyDocument("ZANTO-K-100004"));
  writeFile(elsewhere / "small.zanto", "tiny");

  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"   ", "fichier ZANTO KEY vide"},
      {(elsewhere / "small.zanto").string(), "invalid ZANTO key size"},
      {(elsewhere / "missing.zanto").string(), "stat"},
      {(vol / "On-ZANTO-K-100001.zanto").string(), ""},
      {"  " + (elsewhere / "." / "Off-ZANTO-K-100002.zanto").string() + " ", ""},
      {(elsewhere / "odd-name.json").string(), ""},
      {(elsewhere / "Gone-ZANTO-K-100004.zanto").string(), ""},
  };
  for (const auto& c : cases) {
    auto added = addManualKeyPath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(added) << c.path << ": " << added.error().message;
    } else {
      ASSERT_FALSE(added) << c.path;
      EXPECT_NE(added.error().message.find(c.error), std::string::npos) << added.error().message;
    }
  }
  fs::remove(elsewhere / "Gone-ZANTO-K-100004.zanto");

  auto keys = scanPortableKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].KeyUID, "ZANTO-K-100001");
  EXPECT_FALSE(keys[0].Manual);
  EXPECT_EQ(keys[0].DriveID.rfind("/dev/disk", 0), 0u);
  EXPECT_EQ(keys[1].KeyUID, "ZANTO-K-100002");
  EXPECT_TRUE(keys[1].Manual);
  EXPECT_EQ(keys[1].DriveID, "manual");
  EXPECT_EQ(keys[1].Mount, elsewhere.string());
  EXPECT_EQ(keys[1].Path, (elsewhere / "Off-ZANTO-K-100002.zanto").string());

  // The same path in other letters changes nothing; a new one rewrites the
  // list sorted, without the entry whose file has gone.
  const std::string file = manualKeysFile();
  const std::string before = *readWholeFile(file);
  std::string upper = (elsewhere / "OFF-ZANTO-K-100002.ZANTO").string();
  ASSERT_TRUE(addManualKeyPath((elsewhere / "Off-ZANTO-K-100002.zanto").string()));
  writeFile(upper, keyDocument("ZANTO-K-100002"));
  ASSERT_TRUE(addManualKeyPath(upper));
  EXPECT_EQ(*readWholeFile(file), before);
  writeFile(elsewhere / "Another-ZANTO-K-100005.zanto", keyDocument("ZANTO-K-100005"));
  ASSERT_TRUE(addManualKeyPath((elsewhere / "Another-ZANTO-K-100005.zanto").string()));
  const std::string e = elsewhere.string();
  // Byte order: the volume path (".volumes") sorts before "Documents".
  EXPECT_EQ(*readWholeFile(file), "[\n  \"" + vol.string() + "/On-ZANTO-K-100001.zanto\",\n  \"" +
                                      e + "/Another-ZANTO-K-100005.zanto\",\n  \"" + e +
                                      "/Off-ZANTO-K-100002.zanto\",\n  \"" + e +
                                      "/odd-name.json\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A list that does not parse reads as empty.
  writeFile(file, "{\"not\":\"a list\"}");
  EXPECT_TRUE(manualKeyPaths().empty());
}

}  // namespace
}  // namespace zanto
