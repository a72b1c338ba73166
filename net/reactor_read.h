// net/draining_read.h's reads built on Asio's reactor interface, the same
// steps as a socket's own async_receive: operations of the reactor's own
// kind, the socket's protected implementation, and the reactor's
// per-descriptor flag (net/reactor_read.cpp). Only with OSTREL_ASIO_INTERNALS
// (net/asio_internals.h checks the Asio version).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_socket.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/op_queue.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/ref.h"
#include "net/asio_internals.h"
#include "net/draining_read.h"
#include "net/read_sequence.h"

namespace ostrel {

namespace draining_detail {

// Clears the event loop's flag that a new read on `descriptor` is worth
// trying before its next readiness event; that event sets it again.
void MarkReadExhausted(asio::detail::reactor::per_descriptor_data descriptor);

// The descriptor number of a registered socket's state.
int DescriptorOf(asio::detail::reactor::per_descriptor_data descriptor);

// The event loop a socket is registered with, or null when it is not: found
// from the socket's own state, without the lock that looking the loop up
// among its context's services takes.
asio::detail::reactor* ReactorOf(asio::detail::reactor::per_descriptor_data descriptor);

// Moves every read queued on `descriptor` (not yet performed) to `into`.
void TakePendingReads(asio::detail::reactor::per_descriptor_data descriptor,
                      asio::detail::op_queue<asio::detail::reactor_op>& into);

// The io_context an executor runs on, or null when it runs on another kind
// of context.
template <class Executor>
asio::io_context* IoContextOf(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
    return &ex.context();
  } else if (const auto* target = ex.template target<asio::io_context::executor_type>()) {
    return &target->context();
  }
  return nullptr;
}

// The event loop of a socket: its own, else its context's.
template <class Impl, class Executor>
asio::detail::reactor& ReactorFor(const Impl& impl, const Executor& io_ex) {
  if (asio::detail::reactor* r = ReactorOf(impl.reactor_data_))
    return *r;
  return asio::use_service<asio::detail::reactor>(asio::query(io_ex, asio::execution::context));
}

// One receive of up to `size` bytes into `into`, as a reactor operation's
// perform step: not_done when nothing is there yet (and then the socket is
// marked exhausted: whatever arrives later raises an event); done_and_exhausted
// when the kernel says nothing is left behind the bytes (or at the end of the
// stream); done otherwise, with `ec` and `n` set.
inline asio::detail::reactor_op::status Receive(int socket,
                                                asio::detail::reactor::per_descriptor_data data,
                                                char* into, std::size_t size, int flags,
                                                asio::error_code& ec, std::size_t& n) {
  using status = asio::detail::reactor_op::status;
  iovec iov{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &msg, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MarkReadExhausted(data);
      return status::not_done;
    }
    ec = asio::error_code(errno, asio::error::get_system_category());
    n = 0;
    return status::done;
  }
  CountCompletedRead();
  n = static_cast<std::size_t>(got);
  if (got == 0) {
    ec = asio::error::eof;
    return status::done_and_exhausted;
  }
  ec = asio::error_code();
  if ((flags & MSG_PEEK) != 0)
    return status::done;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0 ? status::done_and_exhausted : status::done;
    }
  }
  return status::done;
}

template <class Handler, class IoExecutor>
class RecvOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(asio::detail::socket_type socket, asio::detail::reactor::per_descriptor_data data,
         asio::mutable_buffer buf, int flags, ReadSink sink, Handler& handler,
         const IoExecutor& io_ex)
      : asio::detail::reactor_op(asio::error_code(), &RecvOp::DoPerform, &RecvOp::DoComplete),
        socket_(socket),
        data_(data),
        buf_(buf),
        flags_(flags),
        sink_(sink),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status DoPerform(asio::detail::reactor_op* base) {
    auto* o = static_cast<RecvOp*>(base);
    char* into = static_cast<char*>(o->buf_.data());
    std::size_t size = o->buf_.size();
    if (o->sink_.append != nullptr) {
      into = ReadScratch();
      size = kSinkReadBytes;
    }
    status s = Receive(o->socket_, o->data_, into, size, o->flags_, o->ec_, o->bytes_transferred_);
    if (s != not_done && o->bytes_transferred_ > 0 && o->sink_.append != nullptr)
      o->sink_.append(o->sink_.owner, into, o->bytes_transferred_);
    return s;
  }

  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
    auto* o = static_cast<RecvOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out so that the operation's memory is freed
    // before the upcall, which may start the next read.
    asio::detail::binder2<Handler, asio::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                          o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  asio::detail::socket_type socket_;
  asio::detail::reactor::per_descriptor_data data_;
  asio::mutable_buffer buf_;
  int flags_;
  ReadSink sink_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the read through the reactor when its cancellation slot fires.
class RecvCancellation {
 public:
  RecvCancellation(asio::detail::reactor* reactor, asio::detail::reactor::per_descriptor_data* data,
                   asio::detail::socket_type socket)
      : reactor_(reactor), data_(data), socket_(socket) {}

  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(socket_, *data_, asio::detail::reactor::read_op, this);
    }
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  asio::detail::socket_type socket_;
};

// Hands a read operation to the reactor as the socket's own reads do:
// switches the descriptor to non-blocking mode on first use, then queues the
// operation, which the reactor tries at once unless the last read emptied
// the socket.
template <class Impl>
void StartRead(asio::detail::reactor& r, Impl& impl, asio::detail::reactor_op* op,
               bool is_continuation) {
  using namespace asio::detail;
  if ((impl.state_ & socket_ops::non_blocking) ||
      socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
    r.start_op(reactor::read_op, impl.socket_, impl.reactor_data_, op, is_continuation, true);
  } else {
    r.post_immediate_completion(op, is_continuation);
  }
}

template <class Protocol, class Executor>
class InitiateRead {
 public:
  InitiateRead(asio::basic_socket<Protocol, Executor>& socket, asio::mutable_buffer buf, int flags,
               ReadSink sink)
      : socket_(socket), buf_(buf), flags_(flags), sink_(sink) {}

  template <class Handler>
  void operator()(Handler&& handler) const {
    using namespace asio::detail;
    using H = std::decay_t<Handler>;
    auto& io = asio_internals::SocketAccess<Protocol, Executor>::Impl(socket_);
    auto& impl = io.get_implementation();
    auto io_ex = io.get_executor();
    reactor& r = ReactorFor(impl, io_ex);
    H h(std::forward<Handler>(handler));
    bool is_continuation = asio_handler_cont_helpers::is_continuation(h);
    auto slot = asio::get_associated_cancellation_slot(h);

    using Op = RecvOp<H, decltype(io_ex)>;
    typename Op::ptr p = {asio::detail::addressof(h), Op::ptr::allocate(h), 0};
    p.p = new (p.v) Op(impl.socket_, impl.reactor_data_, buf_, flags_, sink_, h, io_ex);
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<RecvCancellation>(&r, &impl.reactor_data_, impl.socket_);
    }
    if (buf_.size() == 0) {
      r.post_immediate_completion(p.p, is_continuation);  // nothing to read
    } else {
      StartRead(r, impl, p.p, is_continuation);
    }
    p.v = p.p = 0;
  }

 private:
  asio::basic_socket<Protocol, Executor>& socket_;
  asio::mutable_buffer buf_;
  int flags_;
  ReadSink sink_;
};

}  // namespace draining_detail

template <class Target>
class ParkedRead : private asio::detail::reactor_op {
 public:
  static constexpr std::size_t kMaxBytes = kParkedReadBytes;

  ParkedRead() : reactor_op(asio::error_code(), &ParkedRead::DoPerform, &ParkedRead::DoComplete) {}
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;

  template <class Protocol, class Executor>
  void Start(asio::basic_stream_socket<Protocol, Executor>& socket, Target* target) {
    using namespace asio::detail;
    auto& io = asio_internals::SocketAccess<Protocol, Executor>::Impl(socket);
    auto& impl = io.get_implementation();
    reactor& r = draining_detail::ReactorFor(impl, io.get_executor());
    target_ = Ref<Target>(target);
    data_ = impl.reactor_data_;
    ec_ = asio::error_code();
    bytes_transferred_ = 0;
    task_result_ = kFromQueue;
    draining_detail::StartRead(r, impl, this, false);
  }

 private:
  static status DoPerform(asio::detail::reactor_op* base) {
    auto* self = static_cast<ParkedRead*>(base);
    char* scratch = draining_detail::ReadScratch();
    status s = draining_detail::Receive(draining_detail::DescriptorOf(self->data_), self->data_,
                                        scratch, kMaxBytes, 0, self->ec_, self->bytes_transferred_);
    if (s != not_done && self->bytes_transferred_ > 0)
      std::memcpy(self->target_->ParkBuffer(self->bytes_transferred_), scratch,
                  self->bytes_transferred_);
    return s;
  }

  // What a completion run from the scheduler's queue is given as its byte
  // count: the operation's task_result_, which Start sets to this. The
  // reactor completes a ready descriptor's first finished operation in
  // place and gives it 0.
  static constexpr unsigned kFromQueue = 1;

  // `owner` is null when the io_context is destroyed with the read pending.
  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t from) {
    auto* self = static_cast<ParkedRead*>(static_cast<asio::detail::reactor_op*>(base));
    if (owner != nullptr && from != kFromQueue && BatchReads()) {
      // Received in the reactor's pass over the sockets found ready: the
      // target hears of it from the queue, behind the receives of the other
      // sockets of that pass, so that requests that came in together are
      // all read before the first of them is served.
      static_cast<asio::detail::scheduler*>(owner)->post_immediate_completion(self, false);
      return;
    }
    // The target may start the read again, or drop the last reference and
    // with it this object: nothing of it is used after these copies.
    Ref<Target> target = std::move(self->target_);
    asio::error_code ec = self->ec_;
    std::size_t n = self->bytes_transferred_;
    if (owner != nullptr)
      target->OnParkRead(ec, n);
  }

  Ref<Target> target_;
  // The socket's state in the event loop, which also holds its descriptor.
  asio::detail::reactor::per_descriptor_data data_ = nullptr;
};

template <class Protocol, class Executor>
void AssumeOwnNonBlocking(asio::basic_stream_socket<Protocol, Executor>& socket) {
  auto& impl = asio_internals::SocketAccess<Protocol, Executor>::Impl(socket).get_implementation();
  impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
  impl.state_ &= ~asio::detail::socket_ops::possible_dup;
}

template <class Protocol, class Executor>
void MarkNothingToRead(asio::basic_stream_socket<Protocol, Executor>& socket) {
  auto& impl = asio_internals::SocketAccess<Protocol, Executor>::Impl(socket).get_implementation();
  draining_detail::MarkReadExhausted(impl.reactor_data_);
}

template <class Protocol, class Executor>
bool CancelReadsAtOnce(asio::basic_stream_socket<Protocol, Executor>& socket) {
  using namespace asio::detail;
  auto& io = asio_internals::SocketAccess<Protocol, Executor>::Impl(socket);
  asio::io_context* context = draining_detail::IoContextOf(io.get_executor());
  if (context == nullptr)
    return false;
  scheduler& loop = asio::use_service<io_context_impl>(*context);
  op_queue<reactor_op> reads;
  draining_detail::TakePendingReads(io.get_implementation().reactor_data_, reads);
  while (reactor_op* op = reads.front()) {
    reads.pop();
    op->ec_ = asio::error::operation_aborted;
    op->complete(&loop, op->ec_, 0);
    // The reactor counted the read as the loop's work when it was queued;
    // the loop would have let go of it after running the completion.
    loop.work_finished();
  }
  return true;
}

template <class Protocol, class Executor, class Token>
auto AsyncReadDraining(asio::basic_stream_socket<Protocol, Executor>& socket,
                       asio::mutable_buffer buf, Token&& token, int flags) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
      draining_detail::InitiateRead<Protocol, Executor>(socket, buf, flags, ReadSink()), token);
}

template <class Protocol, class Executor, class Token>
auto AsyncReadInto(asio::basic_stream_socket<Protocol, Executor>& socket, ReadSink sink,
                   Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
      draining_detail::InitiateRead<Protocol, Executor>(
          socket, asio::mutable_buffer(nullptr, kSinkReadBytes), 0, sink),
      token);
}

}  // namespace ostrel
