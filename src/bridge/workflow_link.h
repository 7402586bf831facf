#pragma once
// The server bridge as the key workflows see it: the configured origin, the
// device token, and one authenticated request through the transport.
#include "workflows/bridge_link.h"

namespace zanto {

BridgeLink serverBridgeLink();

}  // namespace zanto
