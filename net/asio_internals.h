// Whether net/ may use Asio's internals, and the check that they are the ones
// it was written against.
//
// A few steps on the request path save system calls and scheduler turns by
// reaching below Asio's public interface: reads that are reactor operations
// of their own and clear the reactor's per-descriptor flag
// (net/reactor_read.h, net/reactor_read.cpp), a coroutine started on Asio's
// awaitable_thread (net/spawn_inline.h), and the protected implementation of
// a socket (below; net/socket_family.h). They are written against Asio
// 1.22.1, the version Debian 12 ships; no other code may use `asio::detail`,
// and the build checks that (cmake/layers.cmake).
//
// The build option OSTREL_ASIO_INTERNALS (on by default) chooses them; off,
// every one of them is replaced by Asio's public interface, with the same
// behaviour at some cost in speed (bench/README.md). With another Asio,
// either check each piece above against it and change the version below, or
// build with the option off.
#pragma once

#include <asio/basic_socket.hpp>
#include <asio/version.hpp>

#ifndef OSTREL_ASIO_INTERNALS
#define OSTREL_ASIO_INTERNALS 1
#endif

#if OSTREL_ASIO_INTERNALS

static_assert(ASIO_VERSION == 102201,
              "net/ uses internals of Asio 1.22.1 (see net/asio_internals.h): check them against "
              "this Asio, or build with -DOSTREL_ASIO_INTERNALS=OFF");

namespace ostrel::asio_internals {

// Reaches the protected implementation of an Asio socket.
template <class Protocol, class Executor>
struct SocketAccess : asio::basic_socket<Protocol, Executor> {
  static auto& Impl(asio::basic_socket<Protocol, Executor>& s) { return s.*(&SocketAccess::impl_); }
};

}  // namespace ostrel::asio_internals

#endif
