#include "bridge/workflow_link.h"

#include "bridge/transport.h"
#include "core/bridge_state.h"

namespace zanto {

BridgeLink serverBridgeLink() {
  BridgeLink link;
  link.serverOrigin = [] { return bridgeOrigin(); };
  link.deviceChannel = [] {
    DeviceChannel channel;
    readBridge([&](const bridgeState& s) {
      channel.origin = s.config.ServerURL;
      channel.deviceToken = Secret::copyOf(s.token);
    });
    return channel;
  };
  link.remoteJSON = [](const DeviceChannel& channel, const OJson& request,
                       std::chrono::milliseconds timeout) -> Result<OJson> {
    RemoteReply sent = remoteJSON(channel.origin, channel.deviceToken.view(), request, timeout);
    if (!sent.ok()) return fail(sent.outcome.error());
    return sent.reply.value_or(OJson::object());
  };
  return link;
}

KeyMetadataEdit bridgeKeyMetadataEdit() {
  return [](const std::function<void(OJson&)>& edit) {
    // The workflow raises the change signal once it is done.
    updateBridgeSilently([&](bridgeState& s) { edit(s.keyMetadata); });
  };
}

}  // namespace zanto
