#include "net/accept_wake.h"

#include "net/asio_internals.h"

#if OSTREL_ASIO_INTERNALS

#include <sys/epoll.h>

#include "net/reactor_read.h"

namespace ostrel {
namespace {

using Reactor = asio::detail::epoll_reactor;
using EpollDescriptor = int Reactor::*;

// The reactor keeps its epoll descriptor private; an explicit instantiation
// may name it (as net/reactor_read.cpp does for a descriptor's state).
EpollDescriptor EpollOf();
template <EpollDescriptor kEpoll>
struct ExposeEpoll {
  friend EpollDescriptor EpollOf() { return kEpoll; }
};
template struct ExposeEpoll<&Reactor::epoll_fd_>;

}  // namespace

bool WakeOneLoopPerConnection(asio::generic::stream_protocol::socket& listener) {
  using Access =
      asio_internals::SocketAccess<asio::generic::stream_protocol, asio::any_io_executor>;
  auto& impl = Access::Impl(listener).get_implementation();
  Reactor* reactor = draining_detail::ReactorOf(impl.reactor_data_);
  if (reactor == nullptr)
    return false;
  int epoll = reactor->*EpollOf();
  int fd = listener.native_handle();
  // The same event data as Asio's own registration, so that its reactor
  // sees the socket's events as before; the exclusive flag cannot be added
  // to a registration, only given to a new one.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.ptr = impl.reactor_data_;
  if (::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) != 0)
    return false;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0)
    return true;
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;  // as Asio registers it
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  return false;
}

}  // namespace ostrel

#else

namespace ostrel {

bool WakeOneLoopPerConnection(asio::generic::stream_protocol::socket&) {
  return false;
}

}  // namespace ostrel

#endif
