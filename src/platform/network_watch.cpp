#include "platform/network_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__APPLE__)
#include <net/route.h>
#else
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace zanto::platform {
namespace {

#if defined(__APPLE__)
UniqueFd openWatchSocket() {
  // Every change of the routing tables and of the interfaces' addresses and
  // states (RTM_NEWADDR, RTM_DELADDR, RTM_IFINFO, RTM_ADD, RTM_DELETE...).
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!fd) return {};
  int fdFlags = ::fcntl(fd.get(), F_GETFD);
  int flFlags = ::fcntl(fd.get(), F_GETFL);
  if (fdFlags < 0 || flFlags < 0 || ::fcntl(fd.get(), F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd.get(), F_SETFL, flFlags | O_NONBLOCK) != 0)
    return {};
  return fd;
}

// A route through a gateway that is not a host route: the default route, or
// a network's, which the addresses alone do not show.
bool gatewayRouteMessage(const char* data, ssize_t n) {
  if (n < static_cast<ssize_t>(sizeof(rt_msghdr))) return false;
  rt_msghdr head;
  std::copy(data, data + sizeof head, reinterpret_cast<char*>(&head));
  if (head.rtm_type != RTM_ADD && head.rtm_type != RTM_DELETE && head.rtm_type != RTM_CHANGE)
    return false;
  return (head.rtm_flags & RTF_GATEWAY) != 0 && (head.rtm_flags & RTF_HOST) == 0;
}
#else
UniqueFd openWatchSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return {};
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The default routes of both families: device and gateway, leaving out the
// counters that change with every packet.
void addDefaultRoutes(std::vector<std::string>& lines) {
  std::ifstream v4("/proc/net/route");
  for (std::string line; std::getline(v4, line);) {
    auto f = fields(line);
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000")
      lines.push_back("route " + f[0] + " " + f[2]);
  }
  std::ifstream v6("/proc/net/ipv6_route");
  for (std::string line; std::getline(v6, line);) {
    auto f = fields(line);
    // The loopback device holds the unreachable defaults of every table.
    if (f.size() >= 10 && f[1] == "00" && f[0] == std::string(32, '0') && f[9] != "lo")
      lines.push_back("route6 " + f[9] + " " + f[4]);
  }
}
// Reads every waiting report without waiting; true when there was one.
bool drain(int fd) {
  alignas(8) char buf[8192];
  bool any = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reports were lost while nobody read: the network is looked at anyway.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}
#endif

std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::copy_n(reinterpret_cast<const char*>(sa), sizeof in, reinterpret_cast<char*>(&in));
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::copy_n(reinterpret_cast<const char*>(sa), sizeof in6, reinterpret_cast<char*>(&in6));
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::string networkSignature() {
  std::vector<std::string> lines;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      std::string line = a->ifa_name ? a->ifa_name : "";
      line += (a->ifa_flags & IFF_UP) ? " up" : " down";
      if (a->ifa_flags & IFF_RUNNING) line += " running";
      if (a->ifa_addr) line += " " + addressText(a->ifa_addr);
      lines.push_back(std::move(line));
    }
    ::freeifaddrs(list);
  }
#if !defined(__APPLE__)
  addDefaultRoutes(lines);
#endif
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

NetworkWatch::NetworkWatch() : fd_(openWatchSocket()), seen_(networkSignature()) {}

NetworkWatch::~NetworkWatch() = default;

bool NetworkWatch::changed() {
  if (!fd_) return false;
#if defined(__APPLE__)
  // The routing socket gives one message a read: a gateway route among them
  // counts by itself, the rest through the addresses.
  alignas(8) char buf[2048];
  bool any = false;
  bool route = false;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      route = route || gatewayRouteMessage(buf, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = route = true;
      continue;
    }
    break;
  }
  if (!any) return false;
  std::string now = networkSignature();
  const bool differs = route || now != seen_;
#else
  if (!drain(fd_.get())) return false;
  std::string now = networkSignature();
  const bool differs = now != seen_;
#endif
  seen_ = std::move(now);
  return differs;
}

}  // namespace zanto::platform
