// FamilyOf: the address family a socket was opened with.
#pragma once

#include <asio/basic_socket.hpp>
#include <asio/error.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "net/asio_internals.h"

namespace ostrel {

template <class Executor>
int FamilyOf(asio::basic_socket<asio::generic::stream_protocol, Executor>& socket) {
#if OSTREL_ASIO_INTERNALS
  // Asio keeps the protocol the socket was opened with: no system call.
  using Access = asio_internals::SocketAccess<asio::generic::stream_protocol, Executor>;
  return Access::Impl(socket).get_implementation().protocol_.family();
#else
  asio::error_code ec;
  return socket.local_endpoint(ec).protocol().family();
#endif
}

}  // namespace ostrel
