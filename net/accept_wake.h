// Several event loops that accept from one listening socket, each through a
// copy of its descriptor: by default a new connection wakes every loop that
// waits, and all but one find nothing to accept.
#pragma once

#include <asio/generic/stream_protocol.hpp>

namespace ostrel {

// Registers `listener` (a listening socket's descriptor on its event loop)
// so that a new connection wakes one of the loops blocked waiting for one,
// not all of them (EPOLLEXCLUSIVE); a loop that is busy sees the connection
// at its next wait. Call it on the listener's loop, before its first wait.
// False when that cannot be arranged (built on Asio's public interface
// alone, or a kernel without it): every loop then wakes, as by default.
bool WakeOneLoopPerConnection(asio::generic::stream_protocol::socket& listener);

}  // namespace ostrel
