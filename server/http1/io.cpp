// The HTTP/1 connection's reads and writes: the read buffer and its growth
// for a large head, the write buffer, gathered writes that go out at once
// when the socket has room, the output lock, sendfile(2) and the linger
// before a close.
#include <sys/sendfile.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "server/http1/connection.h"
#include "server/http1/limits.h"

namespace ostrel::http1 {

// Tries the cheapest way first: rewind an empty buffer, use the space at the end, move the unread
// bytes to the front, and only then grow fourfold up to max_size. At max_size it changes nothing.
// Views into the buffer do not survive a move or growth, and no read into it may be pending.
void Connection::MakeRoom(std::size_t max_size) {
  if (io_->rbeg == io_->rend) {
    io_->rbeg = io_->rend = 0;
    return;
  }
  if (io_->rend < io_->rcap)
    return;
  if (io_->rbeg > 0) {
    std::memmove(io_->rbuf, io_->rbuf + io_->rbeg, io_->rend - io_->rbeg);
    io_->rend -= io_->rbeg;
    io_->rbeg = 0;
    return;
  }
  std::size_t cap = std::min(std::max(io_->rcap * 4, kReadBufferSize), max_size);
  if (cap <= io_->rcap)
    return;
  char* bigger = new char[cap];
  // Here rbeg is 0, so the first rend bytes are all the unread input.
  std::memcpy(bigger, io_->rbuf, io_->rend);
  if (io_->rbuf != io_->inline_rbuf)
    delete[] io_->rbuf;
  io_->rbuf = bigger;
  io_->rcap = cap;
}

asio::awaitable<IoResult> Connection::Fill(std::size_t max) {
  MakeRoom(std::max(io_->rcap, kHeadReadLimit));
  std::size_t room = std::min(io_->rcap - io_->rend, max);
  // Reported as an error, because callers take a read of 0 bytes for the end of the stream.
  if (room == 0)
    co_return IoResult{asio::error::no_buffer_space, 0};
  IoResult r = co_await stream_->ReadSome(std::span<char>(io_->rbuf + io_->rend, room));
  io_->rend += r.n;
  co_return r;
}

// Waits until no other task is writing (rare: an interim answer racing the
// handler's own writes).
asio::awaitable<void> Connection::LockOut() {
  // Checked again after each wake-up, since another waiter may have taken the lock first.
  while (io_->writing)
    co_await ex_->output_free.Wait();
}

void Connection::UnlockOut() {
  // Cleared before the waiters are woken, or they would find the lock still held and wait again.
  io_->writing = false;
  Do(watch_.WriteDone(handler_running_ && !taken_over_, starting_));
  if (ex_ != nullptr)
    ex_->output_free.Set();
}

bool Connection::Failed(const std::error_code& ec) {
  if (!ec)
    return false;
  // The failure stays: later Append and FlushOut calls return false at once. Cancelling the
  // context lets the handler learn that its client is gone.
  io_->write_failed = true;
  io_->write_error = ec;
  if (ex_ != nullptr)
    ex_->context.Cancel();
  return true;
}

asio::awaitable<bool> Connection::Append(std::span<const std::string_view> pieces) {
  if (io_->write_failed)
    co_return false;
  std::size_t total = 0;
  for (std::string_view p : pieces)
    total += p.size();
  if (io_->writing)
    co_await LockOut();
  io_->writing = true;
  bool ok = true;
  // Tested only with the lock held, since another writer may have changed wlen during the wait.
  // With 100 bytes buffered, 3996 more are copied, while 3997 go out in a gathered write.
  if (io_->wlen + total <= kWriteBufferSize) {
    for (std::string_view p : pieces) {
      std::memcpy(io_->wbuf + io_->wlen, p.data(), p.size());
      io_->wlen += p.size();
    }
  } else {
    // One gathered write: what is buffered, then the pieces.
    asio::const_buffer bufs[8];
    // The buffered bytes and the three pieces of a chunk take four of the eight slots.
    std::size_t n = 0;
    if (io_->wlen > 0)
      bufs[n++] = asio::buffer(io_->wbuf, io_->wlen);
    for (std::string_view p : pieces) {
      if (!p.empty() && n < 8)
        bufs[n++] = asio::buffer(p.data(), p.size());
    }
    std::error_code ec = co_await WriteAll(std::span<asio::const_buffer>(bufs, n));
    io_->wlen = 0;
    ok = !Failed(ec);
  }
  UnlockOut();
  // Another task's write may have failed while this one waited for the lock.
  co_return ok && !io_->write_failed;
}

asio::awaitable<bool> Connection::Append(std::string_view piece) {
  co_return co_await Append(std::span<const std::string_view>(&piece, 1));
}

asio::awaitable<std::error_code> Connection::WriteAll(std::span<asio::const_buffer> bufs) {
  std::error_code ec;
  std::size_t done = stream_->TryWrite(bufs, ec);
  if (ec)
    co_return ec;
  std::size_t first = 0;
  // Skips the buffers that were written completely. With sizes 100, 5 and 3000 and 1105 bytes
  // done, it stops at the third with done at 1000, and the remaining 2000 bytes are left for
  // Write.
  while (first < bufs.size() && done >= bufs[first].size())
    done -= bufs[first++].size();
  if (first == bufs.size())
    co_return ec;
  bufs[first] += done;
  IoResult r = co_await stream_->Write(bufs.subspan(first));
  co_return r.ec;
}

// Takes no lock, since it never suspends and so no other task of the connection can run in
// between.
bool Connection::TryFlushOut() {
  if (io_->write_failed || io_->writing)
    return false;
  if (io_->wlen == 0)
    return true;
  asio::const_buffer buf = asio::buffer(io_->wbuf, io_->wlen);
  std::error_code ec;
  std::size_t n = stream_->TryWrite(std::span<const asio::const_buffer>(&buf, 1), ec);
  if (ec) {
    io_->wlen = 0;
    Failed(ec);
    return false;
  }
  if (n < io_->wlen) {
    // Keep the rest for FlushOut.
    std::memmove(io_->wbuf, io_->wbuf + n, io_->wlen - n);
    io_->wlen -= n;
    return false;
  }
  io_->wlen = 0;
  return true;
}

asio::awaitable<bool> Connection::FlushOut() {
  if (io_->write_failed)
    co_return false;
  if (io_->wlen == 0)
    co_return true;
  if (io_->writing)
    co_await LockOut();
  io_->writing = true;
  bool ok = true;
  // The task that held the lock may have emptied the buffer meanwhile.
  if (io_->wlen > 0) {
    asio::const_buffer buf = asio::buffer(io_->wbuf, io_->wlen);
    std::error_code ec = co_await WriteAll(std::span<asio::const_buffer>(&buf, 1));
    io_->wlen = 0;
    ok = !Failed(ec);
  }
  UnlockOut();
  co_return ok;
}

asio::awaitable<bool> Connection::SendFile(int fd, std::int64_t offset, std::int64_t length,
                                           std::int64_t& sent) {
  sent = 0;
  // The head and earlier body bytes must reach the socket before the file's.
  if (!co_await FlushOut())
    co_return false;
  // FlushOut has given the lock back or never took it, so it is taken here for the whole transfer.
  if (io_->writing)
    co_await LockOut();
  io_->writing = true;
  int out = stream_->SendfileFd();
  off_t off = offset;
  bool ok = true;
  while (sent < length) {
    // At most 1 GiB per call: 2.5 GiB take at least three rounds. The kernel advances off by what
    // it sent, so a partial result simply continues.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, 1 << 30));
    ssize_t n = ::sendfile(out, fd, &off, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) {  // the file is shorter than expected
      // No write failure is recorded, which is how Http1Framer::SendFile tells a short file from a
      // broken connection.
      ok = false;
      break;
    }
    if (errno == EINTR)
      continue;
    // The socket is full. Once it is writable, the same offset is tried again.
    if (errno == EAGAIN) {
      std::error_code ec = co_await stream_->WaitWritable();
      if (!Failed(ec))
        continue;
      ok = false;
      break;
    }
    Failed(std::error_code(errno, std::system_category()));
    ok = false;
    break;
  }
  UnlockOut();
  co_return ok;
}

asio::awaitable<void> Connection::Linger() {
  co_await FlushOut();
  // Only the sending side ends here. Closing a socket with unread input can reset the connection
  // and cost the client the answer, so the full close waits for the timer.
  stream_->ShutdownSend();
  asio::steady_timer timer(executor_, kLinger);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace ostrel::http1
