/*
 * Builds a key's JSON object one member at a time; the order of the assignments is the order in
 * which the members are added.
 */
#include "inventory/found_key.h"

namespace zanto {

OJson toJson(const foundKey& key) {
  OJson j = OJson::object();
  j["key_uid"] = key.KeyUID;
  j["filename"] = key.Filename;
  j["drive_id"] = key.DriveID;
  if (!key.Mount.empty()) j["mount"] = key.Mount;
  if (!key.Path.empty()) j["path"] = key.Path;
  j["trusted"] = key.Trusted;
  if (!key.OwnerHint.empty()) j["owner_hint"] = key.OwnerHint;
  if (!key.PublicHash.empty()) j["public_hash"] = key.PublicHash;
  if (key.Manual) j["manual"] = true;
  return j;
}

}  // namespace zanto
