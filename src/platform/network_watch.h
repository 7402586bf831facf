#pragma once
// Changes of this machine's network, as the system reports them: a link that
// comes, goes, goes up or down, an address added or removed, a default route
// that changes. Linux reports them on a netlink socket, macOS on a routing
// socket. Both report far more than that (statistics, lifetimes renewed,
// wireless scans), so each report is checked against what the network looks
// like: only a difference counts.
#include <string>

#include "os/unique_fd.h"

namespace zanto::platform {

class NetworkWatch {
 public:
  // Without a socket (a system that refuses one) nothing is ever reported.
  NetworkWatch();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // Readable when the system has reported something; -1 without a socket.
  int descriptor() const { return fd_.get(); }

  // Reads what the system reported, without waiting: true when the network
  // differs from the last look (the construction, or the last call that
  // read a report).
  bool changed();

 private:
  UniqueFd fd_;
  std::string seen_;
};

// The links, their state and addresses, and the default routes, as one text:
// equal texts mean the same network.
std::string networkSignature();

}  // namespace zanto::platform
