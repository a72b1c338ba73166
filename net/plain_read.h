// net/draining_read.h's reads on Asio's public interface alone, for builds
// with OSTREL_ASIO_INTERNALS off: every read is tried at once whatever the
// last one found, reads that hold no buffer wait for readiness and then
// receive, and the hints about a socket's state are left to Asio.
#pragma once

#include <sys/socket.h>

#include <asio/async_result.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/ref.h"
#include "net/draining_read.h"
#include "net/read_sequence.h"

namespace ostrel {
namespace plain_read_detail {

// One receive that does not wait: the byte count, with `ec` set to
// would_block when nothing is there, to eof at the end of the stream, or to
// the failure.
inline std::size_t ReceiveNow(int fd, char* into, std::size_t size, asio::error_code& ec) {
  ssize_t got;
  do {
    got = ::recv(fd, into, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  CountCompletedRead();
  ec = got == 0 ? asio::error_code(asio::error::eof) : asio::error_code();
  return static_cast<std::size_t>(got);
}

// AsyncReadInto's steps: a receive at once; when nothing is there, a wait
// for readiness and a receive again. A result found at once is delivered
// through the executor, never from inside the initiating call.
template <class Socket>
class ReadIntoOp {
 public:
  ReadIntoOp(Socket& socket, ReadSink sink) : socket_(socket), sink_(sink) {}

  template <class Self>
  void operator()(Self& self, asio::error_code ec = {}) {
    if (state_ == State::kDelivering) {
      self.complete(ec_, n_);
      return;
    }
    if (ec) {  // the wait failed or was cancelled
      self.complete(ec, 0);
      return;
    }
    char* scratch = draining_detail::ReadScratch();
    std::size_t n = ReceiveNow(socket_.native_handle(), scratch, kSinkReadBytes, ec);
    if (ec == asio::error::would_block) {
      state_ = State::kWaiting;
      socket_.async_wait(asio::socket_base::wait_read, std::move(self));
      return;
    }
    if (n > 0)
      sink_.append(sink_.owner, scratch, n);
    if (state_ == State::kWaiting) {
      self.complete(ec, n);
      return;
    }
    state_ = State::kDelivering;
    ec_ = ec;
    n_ = n;
    asio::post(socket_.get_executor(), std::move(self));
  }

 private:
  enum class State { kStarting, kWaiting, kDelivering };
  Socket& socket_;
  ReadSink sink_;
  State state_ = State::kStarting;
  asio::error_code ec_;
  std::size_t n_ = 0;
};

// AsyncReadDraining's steps: the socket's own receive, counted when it
// completes.
template <class Socket>
class ReceiveOp {
 public:
  ReceiveOp(Socket& socket, asio::mutable_buffer buf, int flags)
      : socket_(socket), buf_(buf), flags_(flags) {}

  template <class Self>
  void operator()(Self& self, asio::error_code ec = {}, std::size_t n = 0) {
    if (!started_) {
      started_ = true;
      socket_.async_receive(buf_, flags_, std::move(self));
      return;
    }
    CountCompletedRead();
    self.complete(ec, n);
  }

 private:
  Socket& socket_;
  asio::mutable_buffer buf_;
  int flags_;
  bool started_ = false;
};

}  // namespace plain_read_detail

template <class Protocol, class Executor, class Token>
auto AsyncReadDraining(asio::basic_stream_socket<Protocol, Executor>& socket,
                       asio::mutable_buffer buf, Token&& token, int flags) {
  using Socket = asio::basic_stream_socket<Protocol, Executor>;
  return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
      plain_read_detail::ReceiveOp<Socket>(socket, buf, flags), token, socket);
}

template <class Protocol, class Executor, class Token>
auto AsyncReadInto(asio::basic_stream_socket<Protocol, Executor>& socket, ReadSink sink,
                   Token&& token) {
  using Socket = asio::basic_stream_socket<Protocol, Executor>;
  return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
      plain_read_detail::ReadIntoOp<Socket>(socket, sink), token, socket);
}

template <class Protocol, class Executor>
void AssumeOwnNonBlocking(asio::basic_stream_socket<Protocol, Executor>&) {}

template <class Protocol, class Executor>
void MarkNothingToRead(asio::basic_stream_socket<Protocol, Executor>&) {}

template <class Target>
class ParkedRead {
 public:
  static constexpr std::size_t kMaxBytes = kParkedReadBytes;

  ParkedRead() = default;
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;

  template <class Protocol, class Executor>
  void Start(asio::basic_stream_socket<Protocol, Executor>& socket, Target* target) {
    socket.async_wait(asio::socket_base::wait_read,
                      Waiter<Protocol, Executor>(socket, Ref<Target>(target)));
  }

 private:
  // The wait's handler. It holds the target's reference and gives it back
  // when it has run, or when it is destroyed unrun (the io_context went
  // first).
  template <class Protocol, class Executor>
  class Waiter {
   public:
    Waiter(asio::basic_stream_socket<Protocol, Executor>& socket, Ref<Target> target)
        : socket_(&socket), target_(std::move(target)) {}

    void operator()(asio::error_code ec) {
      std::size_t n = 0;
      if (!ec) {
        char* scratch = draining_detail::ReadScratch();
        n = plain_read_detail::ReceiveNow(socket_->native_handle(), scratch, kMaxBytes, ec);
        if (ec == asio::error::would_block) {
          socket_->async_wait(asio::socket_base::wait_read, std::move(*this));
          return;
        }
        if (n > 0)
          std::memcpy(target_->ParkBuffer(n), scratch, n);
      }
      // The target may start the read again, or drop the last reference and
      // with it the socket: nothing of this handler is used after this.
      Ref<Target> target = std::move(target_);
      if (!BatchReads()) {
        target->OnParkRead(ec, n);
        return;
      }
      // The target hears of it from a job of its own, behind the handlers of
      // the other sockets that were ready together (they receive first).
      asio::post(socket_->get_executor(),
                 [target = std::move(target), ec, n] { target->OnParkRead(ec, n); });
    }

   private:
    asio::basic_stream_socket<Protocol, Executor>* socket_;
    Ref<Target> target_;
  };
};

template <class Protocol, class Executor>
bool CancelReadsAtOnce(asio::basic_stream_socket<Protocol, Executor>&) {
  return false;
}

}  // namespace ostrel
