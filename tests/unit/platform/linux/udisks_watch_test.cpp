#include "platform/linux/udisks_watch.h"

#include <gtest/gtest.h>

namespace zanto::platform::freedesktop {
namespace {

VariantPtr parse(const char* type, const char* text) {
  GError* raw = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  EXPECT_NE(v, nullptr) << (error ? error->message : "") << " in " << text;
  return VariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

// Signals in the shapes udisks2 sends while a loop-device stick is attached,
// mounted, unmounted and detached, and a few that name no mount point.
TEST(UdisksWatch, OnlySignalsOfFileSystemsAndTheirMountPointsMoveMounts) {
  struct Case {
    const char* what;
    const char* member;
    const char* type;
    const char* parameters;
    bool moves;
  };
  const Case cases[] = {
      {"a stick's file system added", "InterfacesAdded", "(oa{sa{sv}})",
       "(objectpath '/org/freedesktop/UDisks2/block_devices/loop3', "
       "{'org.freedesktop.UDisks2.Block': {'Size': <uint64 83886080>}, "
       "'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <@aay []>}})",
       true},
      {"a drive added", "InterfacesAdded", "(oa{sa{sv}})",
       "(objectpath '/org/freedesktop/UDisks2/drives/SanDisk', "
       "{'org.freedesktop.UDisks2.Drive': {'Vendor': <'SanDisk'>}})",
       false},
      {"a file system removed", "InterfacesRemoved", "(oas)",
       "(objectpath '/org/freedesktop/UDisks2/block_devices/loop3', "
       "['org.freedesktop.UDisks2.Filesystem'])",
       true},
      {"a loop device detached", "InterfacesRemoved", "(oas)",
       "(objectpath '/org/freedesktop/UDisks2/block_devices/loop3', "
       "['org.freedesktop.UDisks2.Loop'])",
       false},
      {"mounted", "PropertiesChanged", "(sa{sv}as)",
       "('org.freedesktop.UDisks2.Filesystem', {'MountPoints': <[b'/media/root/KEYS']>}, @as [])",
       true},
      {"mount points invalidated", "PropertiesChanged", "(sa{sv}as)",
       "('org.freedesktop.UDisks2.Filesystem', @a{sv} {}, ['MountPoints'])", true},
      {"a file system resized", "PropertiesChanged", "(sa{sv}as)",
       "('org.freedesktop.UDisks2.Filesystem', {'Size': <uint64 1>}, @as [])", false},
      {"a block's properties", "PropertiesChanged", "(sa{sv}as)",
       "('org.freedesktop.UDisks2.Block', {'MountPoints': <[b'/x']>}, @as [])", false},
      {"udisks started", "NameOwnerChanged", "(sss)", "('org.freedesktop.UDisks2', '', ':1.7')",
       true},
      {"another service started", "NameOwnerChanged", "(sss)",
       "('org.freedesktop.secrets', '', ':1.8')", false},
      {"a signal of another shape", "InterfacesAdded", "(s)", "('x',)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VariantPtr p = parse(c.type, c.parameters);
    EXPECT_EQ(udisksSignalMovesMounts(c.member, p.get()), c.moves);
  }
  EXPECT_FALSE(udisksSignalMovesMounts("InterfacesAdded", nullptr));
}

}  // namespace
}  // namespace zanto::platform::freedesktop
