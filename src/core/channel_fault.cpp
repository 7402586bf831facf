#include "core/channel_fault.h"

#include <utility>

namespace zanto {
namespace {

constexpr std::pair<ChannelFault, std::string_view> kFaultNames[] = {
    {ChannelFault::None, ""},
    {ChannelFault::Unreachable, "unreachable"},
    {ChannelFault::Timeout, "timeout"},
    {ChannelFault::HostNotFound, "host_not_found"},
    {ChannelFault::Certificate, "certificate"},
    {ChannelFault::SecureConnection, "secure_connection"},
    {ChannelFault::Proxy, "proxy"},
    {ChannelFault::ServerError, "server_error"},
    {ChannelFault::Refused, "refused"},
    {ChannelFault::UnreadableReply, "unreadable_reply"},
    {ChannelFault::TokenRejected, "token_rejected"},
    {ChannelFault::ManualOffline, "manual_offline"},
    {ChannelFault::AddressChanged, "address_changed"},
    {ChannelFault::Migration, "migration"},
};

constexpr std::pair<PairingStep, std::string_view> kStepNames[] = {
    {PairingStep::Unknown, ""},
    {PairingStep::AutoPairing, "auto_pairing"},
    {PairingStep::Required, "required"},
    {PairingStep::NotConfigured, "not_configured"},
};

}  // namespace

std::string_view channelFaultName(ChannelFault fault) {
  for (const auto& [f, name] : kFaultNames)
    if (f == fault) return name;
  return "";
}

std::string_view pairingStepName(PairingStep step) {
  for (const auto& [s, name] : kStepNames)
    if (s == step) return name;
  return "";
}

}  // namespace zanto
