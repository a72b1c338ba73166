// AsyncReadDraining: a socket read that remembers when it emptied the socket.
//
// Asio's event loop registers each socket once, edge-triggered, and tries
// every new read at once before waiting for the socket's readiness event. A
// connection that answers a request and reads again, or that reads a
// backend's answer right after sending it the request, therefore pays for a
// receive that finds nothing: on a virtual machine, where each system call is
// costly, that is one of every three or four calls on the request path.
//
// The event loop keeps, per socket, a flag that says whether trying at once
// is worth it; it sets the flag on every readiness event and clears it when a
// read reports the socket exhausted. Asio's own reads report that only at the
// end of the stream. This read also reports it when the kernel says nothing
// is left to read: TCP sockets with TCP_INQ set (the listening socket sets
// it, and accepted sockets inherit it; the backend dialer sets it on its
// connections) return with every read the count of
// bytes still queued, and a count of 0 means that any byte arriving later,
// or the end of the stream, raises a new readiness event, which sets the
// flag again. (A received FIN counts as 1.) The next read on the socket is
// then queued without a system call and completes on that event, as an
// event loop written directly on epoll would do it. A short read alone
// proves nothing: the end of the stream may already be queued behind the
// bytes, and its event may have been reported with theirs. Sockets that give
// no count (Unix-domain ones) and peeks behave as Asio's own reads.
//
// Two more facts clear the flag, for every socket and for peeks too: a
// receive that finds nothing (EAGAIN) proves the socket empty at that
// moment, and so does registering a socket with the event loop, because
// registering reports whatever is already queued as an event of its own
// (`MarkNothingToRead`, for sockets this process dialled). A backend's answer
// on a reused or new Unix-domain connection is then awaited without a
// receive that can only find nothing: the idle watch's receive proved the
// reused one empty, and nothing has been read from the new one.
//
// Built on Asio's reactor interface (the same steps as the socket's own
// async_receive); `asio::detail` is pinned by the Asio version the build
// checks for.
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
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

namespace ostrel {

// Where AsyncReadInto puts the bytes it receives: `append(owner, bytes, n)`
// runs in the event loop right after the receive, so that a read waiting for
// the socket holds no buffer of its own.
struct ReadSink {
  void (*append)(void* owner, const char* bytes, std::size_t n) = nullptr;
  void* owner = nullptr;
};

namespace draining_detail {

// Receives for sinks land here first (per thread: a receive and its copy to
// the sink run back to back).
constexpr std::size_t kSinkScratchBytes = 64 * 1024;

// The thread's scratch area for reads whose bytes are copied elsewhere in
// the same step (a receive and its copy run back to back).
inline char* SinkScratch() {
  static thread_local char scratch[kSinkScratchBytes];
  return scratch;
}

// Clears the event loop's flag that a new read on `descriptor` is worth
// trying before its next readiness event; that event sets it again.
void MarkReadExhausted(asio::detail::reactor::per_descriptor_data descriptor);

// The descriptor number of a registered socket's state.
int DescriptorOf(asio::detail::reactor::per_descriptor_data descriptor);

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
      into = SinkScratch();
      size = kSinkScratchBytes;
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

// Reaches the protected implementation of an Asio socket.
template <class Protocol, class Executor>
struct SocketAccess : asio::basic_socket<Protocol, Executor> {
  static auto& Impl(asio::basic_socket<Protocol, Executor>& s) { return s.*(&SocketAccess::impl_); }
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
    auto& io = SocketAccess<Protocol, Executor>::Impl(socket_);
    auto& impl = io.get_implementation();
    auto io_ex = io.get_executor();
    reactor& r = asio::use_service<reactor>(asio::query(io_ex, asio::execution::context));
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

// A read that waits for the next bytes on a socket holding neither a buffer
// nor any memory of its own: the operation is a member of its owner and is
// started again for every wait, so an idle connection costs only this
// object. The bytes are received into the thread's scratch area and copied,
// in the same step, to `target->ParkBuffer(n)`; then the target hears
// `OnParkRead(ec, n)` from the event loop. A pending read holds a reference
// to the target (Retain/Release), also when the io_context is destroyed
// before the read completes.
template <class Target>
class ParkedRead : private asio::detail::reactor_op {
 public:
  // At most this many bytes arrive at once.
  static constexpr std::size_t kMaxBytes = 4096;

  ParkedRead() : reactor_op(asio::error_code(), &ParkedRead::DoPerform, &ParkedRead::DoComplete) {}
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;

  // Starts the read; the read must not be pending.
  template <class Protocol, class Executor>
  void Start(asio::basic_socket<Protocol, Executor>& socket, Target* target) {
    using namespace asio::detail;
    auto& io = draining_detail::SocketAccess<Protocol, Executor>::Impl(socket);
    auto& impl = io.get_implementation();
    reactor& r =
        asio::use_service<reactor>(asio::query(io.get_executor(), asio::execution::context));
    target->Retain();
    target_ = target;
    data_ = impl.reactor_data_;
    ec_ = asio::error_code();
    bytes_transferred_ = 0;
    draining_detail::StartRead(r, impl, this, false);
  }

 private:
  static status DoPerform(asio::detail::reactor_op* base) {
    auto* self = static_cast<ParkedRead*>(base);
    char* scratch = draining_detail::SinkScratch();
    status s = draining_detail::Receive(draining_detail::DescriptorOf(self->data_), self->data_,
                                        scratch, kMaxBytes, 0, self->ec_, self->bytes_transferred_);
    if (s != not_done && self->bytes_transferred_ > 0)
      std::memcpy(self->target_->ParkBuffer(self->bytes_transferred_), scratch,
                  self->bytes_transferred_);
    return s;
  }

  // `owner` is null when the io_context is destroyed with the read pending.
  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
    auto* self = static_cast<ParkedRead*>(static_cast<asio::detail::reactor_op*>(base));
    // The target may start the read again, or drop the last reference and
    // with it this object: nothing of it is used after these copies.
    Target* target = std::exchange(self->target_, nullptr);
    asio::error_code ec = self->ec_;
    std::size_t n = self->bytes_transferred_;
    if (owner != nullptr)
      target->OnParkRead(ec, n);
    target->Release();
  }

  Target* target_ = nullptr;
  // The socket's state in the event loop, which also holds its descriptor.
  asio::detail::reactor::per_descriptor_data data_ = nullptr;
};

// Tells Asio that `socket`, just assigned a descriptor this process created
// with SOCK_NONBLOCK and holds no duplicate of, needs neither the ioctl that
// switches it to non-blocking mode on first use nor the epoll_ctl that
// removes a possibly duplicated descriptor from the event loop before it is
// closed (closing removes it).
template <class Protocol, class Executor>
void AssumeOwnNonBlocking(asio::basic_socket<Protocol, Executor>& socket) {
  auto& impl = draining_detail::SocketAccess<Protocol, Executor>::Impl(socket).get_implementation();
  impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
  impl.state_ &= ~asio::detail::socket_ops::possible_dup;
}

// Tells the event loop that `socket`, just assigned a descriptor (which
// registered it), need not be read before its first readiness event: the
// registration itself raises that event for anything already queued. Only
// for a socket that no read or wait has used since it was assigned.
template <class Protocol, class Executor>
void MarkNothingToRead(asio::basic_socket<Protocol, Executor>& socket) {
  auto& impl = draining_detail::SocketAccess<Protocol, Executor>::Impl(socket).get_implementation();
  draining_detail::MarkReadExhausted(impl.reactor_data_);
}

// Reads some bytes from `socket` into `buf` (see above); `flags` are those of
// recv(2): 0, or MSG_PEEK. Completes with (error_code, bytes) as
// async_read_some does.
template <class Protocol, class Executor, class Token>
auto AsyncReadDraining(asio::basic_socket<Protocol, Executor>& socket, asio::mutable_buffer buf,
                       Token&& token, int flags = 0) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
      draining_detail::InitiateRead<Protocol, Executor>(socket, buf, flags, ReadSink()), token);
}

// The same read, with the bytes handed to `sink` (up to 64 KiB a time)
// instead of a buffer of the caller's. Completes with (error_code, bytes).
template <class Protocol, class Executor, class Token>
auto AsyncReadInto(asio::basic_socket<Protocol, Executor>& socket, ReadSink sink, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
      draining_detail::InitiateRead<Protocol, Executor>(
          socket, asio::mutable_buffer(nullptr, draining_detail::kSinkScratchBytes), 0, sink),
      token);
}

}  // namespace ostrel
