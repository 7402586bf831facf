/*
 * Sends a policy change to the server and, once it is accepted, copies the outcome into the local
 * key metadata. Both functions take one copy of the channel, refuse if it lacks an origin or a
 * token, and return on a server error before any metadata is touched. The edit runs only after the
 * reply is in, so the lock that editMetadata takes is not held during the network wait.
 */
#include "workflows/key_policy.h"

#include "core/change_signal.h"
#include "core/server_tree.h"
#include "core/text.h"

namespace zanto {
namespace {

// A link whose deviceChannel is unset yields an empty channel, which fails here before remoteJSON
// is called.
bool hasDeviceChannel(const DeviceChannel& channel) {
  return !trimSpace(channel.origin).empty() && !trimSpace(channel.deviceToken.view()).empty();
}

}  // namespace

Result<OJson> remoteSetPreferredKey(std::string_view rawKeyUID, const BridgeLink& bridge,
                                    const KeyMetadataEdit& editMetadata) {
  const DeviceChannel channel = bridge.channel();
  if (!hasDeviceChannel(channel)) return fail(std::string(kPreferredKeyUnpaired));
  const std::string keyUID(trimSpace(rawKeyUID));

  OJson request = OJson::object();
  request["action"] = "preferred_key_set";
  request["key_uid"] = keyUID;
  auto reply = bridge.remoteJSON(channel, request, kPreferredKeyTimeout);
  if (!reply) return fail(reply.error());

  const std::int64_t userID = treeInteger(*reply, "user_id");
  // Without a positive user_id there is no telling whose entries to change: the metadata stays as
  // it was, and the reply is still returned as a success.
  if (userID > 0) {
    editMetadata([&](OJson& metadata) {
      if (!metadata.is_object()) return;
      for (auto& [uid, entry] : metadata.items()) {
        if (!entry.is_object()) continue;
        auto it = entry.find("user_id");
        if (it == entry.end() || !it->is_number() || treeInteger(entry, "user_id") != userID)
          continue;
        const bool added = !entry.contains("preferred");
        // For a reply with user_id 7 after sending key B, user 7's keys A and B become false and
        // true, while a key of user 8 keeps its value.
        entry["preferred"] = uid == keyUID;
        // A new member lands at the end of the ordered object, so the entry is sorted again.
        // Overwriting an existing member keeps its place and needs no sort.
        if (added) entry = sortedMembers(std::move(entry));
      }
    });
  }
  return std::move(*reply);
}

Result<std::vector<OJson>> remoteUpdateBindings(const std::vector<bindingUpdate>& updates,
                                                std::string_view masterCode,
                                                const BridgeLink& bridge,
                                                const KeyMetadataEdit& editMetadata) {
  const DeviceChannel channel = bridge.channel();
  if (!hasDeviceChannel(channel)) return fail(std::string(kBindingUnpaired));

  OJson list = OJson::array();
  for (const bindingUpdate& update : updates) {
    const std::string keyUID(trimSpace(update.KeyUID));
    const std::string mode = toLowerAscii(trimSpace(update.BindingMode));
    // The mode is compared after trimming and lowering, so " Device " passes and is sent as
    // "device".
    if (keyUID.empty() || (mode != kBindingUniversal && mode != kBindingDevice))
      return fail(std::string(kBindingInvalid));
    OJson entry = OJson::object();
    entry["key_uid"] = keyUID;
    entry["binding_mode"] = mode;
    list.push_back(std::move(entry));
  }
  // Since a bad entry has already returned, this is reached only when updates itself is empty.
  if (list.empty()) return fail(std::string(kBindingNone));

  OJson request = OJson::object();
  request["action"] = "key_binding_update_batch";
  request["bindings"] = std::move(list);
  request["master_code"] = std::string(trimSpace(masterCode));
  auto reply = bridge.remoteJSON(channel, request, kBindingUpdateTimeout);
  if (!reply) return fail(reply.error());

  std::vector<OJson> results;
  if (auto it = reply->find("bindings"); it != reply->end() && it->is_array())
    for (const OJson& item : *it)
      if (item.is_object()) results.push_back(item);

  editMetadata([&](OJson& metadata) {
    if (!metadata.is_object()) return;
    for (const OJson& result : results) {
      const std::string keyUID = treeText(result, "key_uid");
      if (keyUID.empty()) continue;
      auto entry = metadata.find(keyUID);
      if (entry == metadata.end() || !entry->is_object()) continue;
      // The server's members replace those of the same name and the entry's others stay. A key
      // with no local entry is skipped, not created.
      for (const auto& [name, value] : result.items()) (*entry)[name] = value;
      *entry = sortedMembers(std::move(*entry));
    }
  });
  // Comes after the edit has returned, so a dashboard that reads again on this signal finds the
  // merged values.
  notifyGUIInventoryChange();
  return results;
}

}  // namespace zanto
