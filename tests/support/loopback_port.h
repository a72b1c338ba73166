// Ports for the tests' own listeners on loopback. They lie outside the
// range the system takes the local ports of outgoing connections from:
// binding port 0 would pick from that range, and fails outright once
// loopback traffic on the machine (other tests, benchmarks) has left its
// ports in TIME_WAIT; a port there can also be taken by any client's
// connection between a close and a dial.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ostrel::testing {

// A random candidate port outside the range of outgoing connections.
std::uint16_t ListenerPortCandidate();

// How many candidates a listener tries before it gives up.
inline constexpr int kListenerPortAttempts = 200;

// A TCP socket bound to 127.0.0.1 at a free candidate port, which `bound`
// then holds. Throws when none could be bound, so that the test fails
// naming the reason instead of listening nowhere.
int BindLoopbackTcp(sockaddr_in& bound, bool reuse_address = false);

}  // namespace ostrel::testing
