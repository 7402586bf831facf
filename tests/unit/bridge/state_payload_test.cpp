// The state report: its members in sorted order, records in field order,
// and what a failed drive listing or the offline mode make of it; then the
// report of a simulated Mac.
#include "bridge/state_payload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include "portable_key/key_file.h"
#include "settings/user_settings.h"
#include "support/memory_env.h"

namespace zanto {
namespace {

// The key and the drive share one disk and mount, as a key found on a listed drive would.
// networkEnabled keeps its default, under which the report says online.
StateSources sampleSources() {
  StateSources s;
  foundKey k;
  k.KeyUID = "K1";
  k.Filename = "Alice-ZANTO-K-123456.zanto";
  k.DriveID = "/dev/disk4";
  k.Mount = "/Volumes/ZAVORIVA";
  k.Path = "/Volumes/ZAVORIVA/Alice-ZANTO-K-123456.zanto";
  k.Trusted = true;
  s.keys = {k};
  drive d;
  d.ID = "/dev/disk4";
  d.Name = "USB DISK";
  // 16008609792 / 2^30 is about 14.91, which matches the 14.9 GiB given by hand below.
  d.Size = 16008609792;
  d.SizeHuman = "14.9 GiB";
  d.Mount = "/Volumes/ZAVORIVA";
  s.drives = std::vector<drive>{d};
  s.hostname = "desk-mac";
  s.hardware.Platform = "darwin";
  s.hardware.PlatformLabel = "macOS";
  s.hardware.DeviceClass = "Ordinateur";
  s.hardware.Arch = "amd64";
  s.autostart.enabled = true;
  s.autostart.method = "LaunchAgent macOS";
  return s;
}

TEST(StatePayload, MembersSortedRecordsInFieldOrder) {
  // The whole text is compared, so order counts: top-level members run alphabetically from arch to
  // version, while a drive keeps id, name, size, size_human, mount, where sorting would put mount
  // second.
  EXPECT_EQ(
      encodeJSON(statePayloadObject(sampleSources())),
      R"({"arch":"amd64","autostart":{"enabled":true,"method":"LaunchAgent macOS"},)"
      R"("capabilities":{"hardware_binding":true,"mobile_code_entry":true,"mobile_sign":true,)"
      R"("portable_sign":true},)"
      R"("drives":[{"id":"/dev/disk4","name":"USB DISK","size":16008609792,)"
      R"("size_human":"14.9 GiB","mount":"/Volumes/ZAVORIVA"}],)"
      R"("hardware":{"platform":"darwin","platform_label":"macOS","device_class":"Ordinateur",)"
      R"("arch":"amd64"},"hostname":"desk-mac",)"
      R"("keys":[{"key_uid":"K1","filename":"Alice-ZANTO-K-123456.zanto","drive_id":"/dev/disk4",)"
      R"("mount":"/Volumes/ZAVORIVA","path":"/Volumes/ZAVORIVA/Alice-ZANTO-K-123456.zanto",)"
      R"("trusted":true}],"os":"darwin","status":"online","version":"1.6.42"})");
}

TEST(StatePayload, FailedListingIsNullAndOfflineModeIsReported) {
  StateSources s = sampleSources();
  s.drives.reset();
  s.keys.clear();
  s.networkEnabled = false;
  s.autostart = {false, "LaunchAgent macOS", fail("launchctl: failed")};
  OJson out = statePayloadObject(s);
  EXPECT_TRUE(out["drives"].is_null());
  EXPECT_EQ(out["keys"], OJson::array());
  EXPECT_EQ(out["status"], "offline_manual");
  EXPECT_EQ(out["autostart"].dump(), R"({"enabled":false,"method":"LaunchAgent macOS"})");

  s.drives = std::vector<drive>{};
  EXPECT_EQ(statePayloadObject(s)["drives"], OJson::array());
}

class StatePayloadSources : public testing::MemoryEnv {};

TEST_F(StatePayloadSources, OneListingServesTheDrivesAndTheKeys) {
  const std::string disk = plug({.volumes = {"DATA"}, .name = "Stick A"});
  portablePayload p = portableTemplate();
  p.KeyUID = "ZANTO-K-123456";
  p.PublicKeySPKI = encodeB64u("spki");
  p.Crypto.Salt = encodeB64u(std::string(16, 's'));
  p.Crypto.IV = encodeB64u(std::string(12, 'i'));
  p.EncryptedPrivateJWK = encodeB64u(std::string(192, 'e'));
  std::ofstream(volumesDir() + "/DATA/Anna-ZANTO-K-123456.zanto") << encodePortableDocument(p);
  drives().clearCalls();

  OJson report = remoteStatePayload();
  ASSERT_EQ(report["drives"].size(), 1u);
  EXPECT_EQ(report["drives"][0]["name"], "Stick A");
  ASSERT_EQ(report["keys"].size(), 1u);
  EXPECT_EQ(report["keys"][0]["key_uid"], "ZANTO-K-123456");
  EXPECT_EQ(report["keys"][0]["drive_id"], disk);
  EXPECT_EQ(report["status"], "online");
  EXPECT_EQ(report["hardware"]["platform"], "darwin");
  const auto calls = drives().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list"), 1);

  ASSERT_TRUE(writeUserServerSettings("https://zanto.example", false, false, 0, 30, 3, false));
  drives().failListing("diskutil: simulated failure");
  report = remoteStatePayload();
  EXPECT_EQ(report["status"], "offline_manual");
  EXPECT_TRUE(report["drives"].is_null());
  // Without a listing the keys are still found under /Volumes.
  ASSERT_EQ(report["keys"].size(), 1u);
  EXPECT_EQ(report["keys"][0]["drive_id"], disk);
}

}  // namespace
}  // namespace zanto
