#include "proxy/local_ports.h"

#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ostrel {
namespace {

std::string ReadProcFile(const char* path) {
  std::ifstream f(path);
  std::string text;
  std::getline(f, text);
  return text;
}

bool IsLoopback(const sockaddr* peer) {
  if (peer->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

LocalPortWindows& LocalPortWindows::ForProcess() {
  static LocalPortWindows windows = [] {
    int low = 0;
    int high = 0;
    std::string range = ReadProcFile("/proc/sys/net/ipv4/ip_local_port_range");
    if (std::sscanf(range.c_str(), "%d %d", &low, &high) != 2)
      low = high = 0;
    int tw_reuse = 0;
    std::string reuse = ReadProcFile("/proc/sys/net/ipv4/tcp_tw_reuse");
    if (std::sscanf(reuse.c_str(), "%d", &tw_reuse) != 1)
      tw_reuse = 0;
    return LocalPortWindows(low, high, tw_reuse);
  }();
  return windows;
}

LocalPortWindows::LocalPortWindows(int low, int high, int tw_reuse)
    : low_(low), windows_(0), tw_reuse_(tw_reuse) {
  if (low >= 1 && high <= 65535 && low <= high)
    windows_ = (high - low + 1) / kWindowPorts;
}

bool LocalPortWindows::Serves(const sockaddr* peer) const {
  if (windows_ == 0 || !supported_.load(std::memory_order_relaxed))
    return false;
  return tw_reuse_ == 1 || (tw_reuse_ == 2 && IsLoopback(peer));
}

std::uint32_t LocalPortWindows::NextWindow() {
  unsigned n = cursor_.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(windows_);
  auto first = static_cast<std::uint32_t>(low_ + static_cast<int>(n) * kWindowPorts);
  std::uint32_t last = first + kWindowPorts - 1;
  return last << 16 | first;
}

}  // namespace ostrel
