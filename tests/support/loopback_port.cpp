/*
 * Picks random TCP ports outside the system's range for outgoing connections and binds a loopback
 * socket to one, drawing again while the port is in use. The range is read once per process, and
 * each thread has its own random generator. The socket returned is bound but not listening, and
 * the caller owns it.
 */
#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace ostrel::testing {
namespace {

struct PortRange {
  int low = 32768;
  int high = 60999;
};

PortRange OutgoingPortRange() {
  PortRange range;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A half-parsed line may have changed `low` alone, so both ends go back to their defaults.
    if (std::fscanf(f, "%d %d", &range.low, &range.high) != 2)
      range = PortRange{};
    std::fclose(f);
  }
  return range;
}

}  // namespace

std::uint16_t ListenerPortCandidate() {
  static const PortRange outgoing = OutgoingPortRange();
  // Below the range when there is room (the usual 32768 upwards), else above.
  const bool below = outgoing.low > 11000;
  // A range of 32768 to 60999 gives candidates 10000 to 32767; one of 1024 to 60999 gives 61000 to
  // 65535.
  const int first = below ? 10000 : outgoing.high + 1;
  const int last = below ? outgoing.low - 1 : 65535;
  thread_local std::minstd_rand random(std::random_device{}());
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(first, last)(random));
}

int BindLoopbackTcp(sockaddr_in& bound, bool reuse_address) {
  for (int attempt = 0; attempt < kListenerPortAttempts; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      break;
    if (reuse_address) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound.sin_port = htons(ListenerPortCandidate());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0)
      return fd;
    int err = errno;
    ::close(fd);
    // close may change errno, which the throw below reads.
    errno = err;
    if (err != EADDRINUSE)
      break;
  }
  throw std::runtime_error(std::string("test listener: bind 127.0.0.1: ") + std::strerror(errno));
}

}  // namespace ostrel::testing
