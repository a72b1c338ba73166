// Local ports for TCP dials: each dial lets the kernel look for a free port
// in a small window of the ephemeral range only, and the windows are taken
// in turn. When most ports of the range hold a recent connection to the
// backend in TIME_WAIT (a busy backend dialled again and again), the
// kernel's search over the whole range tries port after port for each
// connect; a window taken in turn was last used a full turn of the range
// ago, long enough for the kernel to let a new connection reuse the port
// of one in TIME_WAIT, so the first port it tries is usually taken.
//
// The kernel still chooses the port (IP_LOCAL_PORT_RANGE), with its own
// checks: reserved ports, ports in use, a TIME_WAIT it may not reuse. No
// port is bound explicitly, which would keep it from other programs'
// connects for as long as its TIME_WAIT lasts.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace ostrel {

class LocalPortWindows {
 public:
  static constexpr int kWindowPorts = 16;

  // The system's: the range of ip_local_port_range, and tcp_tw_reuse.
  static LocalPortWindows& ForProcess();

  // Ports `low` to `high`; `tw_reuse` as the sysctl: 0 never, 1 for every
  // peer, 2 for loopback peers.
  LocalPortWindows(int low, int high, int tw_reuse);

  // Whether dials to `peer` take their port from a window: only where the
  // kernel reuses the port of a connection in TIME_WAIT, as otherwise a
  // small window would often hold no port the kernel may take.
  bool Serves(const sockaddr* peer) const;

  // The next window, as the IP_LOCAL_PORT_RANGE option wants it: the
  // highest port in the upper 16 bits, the lowest in the lower.
  std::uint32_t NextWindow();

  // The kernel has no such option: dials leave the port to it from now on.
  void Unsupported() { supported_.store(false, std::memory_order_relaxed); }

 private:
  int low_;
  int windows_;  // in the range; 0 when the range is too small for one
  int tw_reuse_;
  std::atomic<bool> supported_{true};
  std::atomic<unsigned> cursor_{0};
};

}  // namespace ostrel
