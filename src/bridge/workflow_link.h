#pragma once
// The server bridge as the key workflows see it: the configured origin, the
// device token, and one authenticated request through the transport.
#include "workflows/bridge_link.h"
#include "workflows/key_policy.h"

namespace zanto {

BridgeLink serverBridgeLink();

// Edits of the bridge state's key metadata, under the bridge lock (write).
KeyMetadataEdit bridgeKeyMetadataEdit();

}  // namespace zanto
