/*
 * Runs a plain socket's reads and writes, with failures returned as error codes rather than
 * thrown. TryWrite sends what fits without suspending; after a partial or empty result the caller
 * can await WaitWritable and try again. ReplayBytes hands out bytes read ahead of a take-over,
 * piece by piece.
 */
#include "server/server_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/draining_read.h"
#include "server/taken_over_stream.h"

namespace ostrel {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::size_t ReplayBytes::Take(std::span<char> buf) {
  // Ten stored bytes read through a 4-byte buffer come out as 4, 4 and 2, then 0.
  std::size_t n = std::min(buf.size(), bytes_.size() - offset_);
  if (n == 0)
    return 0;
  std::memcpy(buf.data(), bytes_.data() + offset_, n);
  offset_ += n;
  // The swap releases the string's storage, which clear() would normally keep.
  if (offset_ == bytes_.size())
    std::string().swap(bytes_), offset_ = 0;
  return n;
}

asio::awaitable<IoResult> PlainStream::ReadSome(std::span<char> buf) {
  auto [ec, n] =
      co_await AsyncReadDraining(socket_, asio::buffer(buf.data(), buf.size()), kAsTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> PlainStream::Write(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(socket_, bufs, kAsTuple);
  co_return IoResult{ec, n};
}

// The handler holds a reference to events but not to buf, which the caller must keep valid until
// the read completes.
void PlainStream::WatchRead(std::span<char> buf, asio::cancellation_slot slot,
                            StreamEvents* events) {
  // Right after a request has been read the socket is usually known to be
  // drained, so the read is queued without a system call.
  AsyncReadDraining(socket_, asio::buffer(buf.data(), buf.size()),
                    asio::bind_cancellation_slot(
                        slot, [ref = EventsRef(events)](std::error_code ec, std::size_t n) {
                          ref->OnWatchRead(ec, n);
                        }));
}

std::size_t PlainStream::TryWrite(std::span<const asio::const_buffer> bufs, std::error_code& ec) {
  ec.clear();
  if (!socket_.is_open())
    return 0;
  constexpr std::size_t kMaxPieces = 16;
  iovec iov[kMaxPieces];
  // With 20 pieces only the first 16 are offered; the returned count tells the caller where to
  // resume.
  std::size_t count = std::min(bufs.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = std::error_code(errno, std::system_category());
    return 0;
  }
}

asio::awaitable<std::error_code> PlainStream::WaitWritable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kAsTuple);
  co_return ec;
}

void PlainStream::ShutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void PlainStream::Close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::unique_ptr<ByteStream> PlainStream::TakeOver(std::string buffered) {
  // The moved-from socket is no longer open, so SendfileFd then gives -1 and TryWrite takes
  // nothing.
  return std::make_unique<TakenOverStream<Socket>>(std::move(socket_), std::move(buffered));
}

}  // namespace ostrel
