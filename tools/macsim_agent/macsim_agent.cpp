#include "macsim_agent.h"

#include "os/paths.h"

namespace zanto::macsim_agent {

std::string root() {
  std::string home = platform::homeDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home.empty() ? std::string(".") : home) + "/.macsim";
}

platform::macos::MacLayout layout() {
  return platform::macos::MacLayout::under(root);
}

std::string trustStore() {
  return layout().path("/Library/Keychains/TrustAnchors.pem");
}

platform::Ports MacsimPorts::ports() const {
  platform::Ports ports = mac_.ports();
  ports.extraTrustAnchors = trustStore;
  return ports;
}

}  // namespace zanto::macsim_agent
