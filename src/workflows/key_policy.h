#pragma once
// Key policy that the server decides and records, changed from the desk: the
// preferred key of a user on this computer, and whether a key is usable
// everywhere ("universal") or bound to this computer ("device"). On success
// the local copy of the server's key metadata follows at once, so that the
// dashboard shows the new policy before the next poll.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "workflows/bridge_link.h"

namespace zanto {

inline constexpr std::chrono::seconds kPreferredKeyTimeout{12};
inline constexpr std::chrono::seconds kBindingUpdateTimeout{15};

inline constexpr std::string_view kPreferredKeyUnpaired = "ZANTO Sorvane n'est pas appaire";
inline constexpr std::string_view kBindingUnpaired = "ZANTO hors ligne ou poste non associe";
inline constexpr std::string_view kBindingInvalid = "liaison ZANTO KEY invalide";
inline constexpr std::string_view kBindingNone = "aucune liaison a modifier";

inline constexpr std::string_view kBindingUniversal = "universal";
inline constexpr std::string_view kBindingDevice = "device";

// One requested binding change.
struct bindingUpdate {
  std::string KeyUID;
  std::string BindingMode;
};

// Runs an edit of the key metadata (per key uid, the server's object) under
// the bridge lock (write); the edit only assigns.
using KeyMetadataEdit = std::function<void(const std::function<void(OJson& metadata)>&)>;

// "preferred_key_set" with the trimmed uid. The reply's user_id (a number,
// else 0) picks the entries of that user whose "preferred" is set: true for
// the key sent, false for the others. Returns the whole reply.
Result<OJson> remoteSetPreferredKey(std::string_view keyUID, const BridgeLink& bridge,
                                    const KeyMetadataEdit& editMetadata);

// "key_binding_update_batch" with the normalised list and the trimmed master
// code; one bad entry refuses the whole batch before anything is sent. The
// reply's binding objects are merged into the metadata of their keys, the
// dashboard is told, and they are returned.
Result<std::vector<OJson>> remoteUpdateBindings(const std::vector<bindingUpdate>& updates,
                                                std::string_view masterCode,
                                                const BridgeLink& bridge,
                                                const KeyMetadataEdit& editMetadata);

}  // namespace zanto
