// ServerStream: the byte stream under an HTTP/1.x connection (a TCP or
// Unix-domain socket, or a TLS stream). The connection code is written once
// against it.
//
// Ownership of written bytes: a span handed to a write that can suspend
// (Write, WaitWritable followed by a retry, ResponseWriter::WriteBody) stays
// owned by the writer, meaning the connection or the exchange that started
// the write, unchanged, until that write completes. Coroutines of one shard
// interleave at every suspension, so a per-thread, static or otherwise
// shared scratch buffer must never reach such a write: copy into a buffer
// the connection owns first. Scratch state that is filled and used without
// a suspension in between (sorted field lists, cached status lines, the
// date) is fine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/ref.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "net/draining_read.h"

namespace ostrel {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

// Completions of the callback-style operations a connection uses while it
// holds no coroutine: waiting idle for the next request, and watching for the
// client going away while a handler runs.
// A pending operation keeps its StreamEvents alive with Retain/Release, also
// when the io_context is destroyed before the operation completes.
class StreamEvents {
 public:
  // Room for the `n` bytes (at most kParkReadBytes) a parked read has just
  // received; asked for only once they are there, so that waiting holds no
  // buffer.
  virtual char* ParkBuffer(std::size_t n) = 0;
  // The parked read is done: its `n` bytes are in the room ParkBuffer gave.
  virtual void OnParkRead(std::error_code ec, std::size_t n) = 0;
  virtual void OnWatchRead(std::error_code ec, std::size_t n) = 0;
  virtual void Retain() = 0;
  virtual void Release() = 0;

 protected:
  ~StreamEvents() = default;
};

// The most bytes a parked read delivers at once.
inline constexpr std::size_t kParkReadBytes = ParkedRead<StreamEvents>::kMaxBytes;

// A pending operation's handler holds a Ref<StreamEvents> for as long as
// it exists.
using EventsRef = Ref<StreamEvents>;

// Bytes read ahead of a taken-over stream, handed out before the stream's
// own; freed once they are all read.
class ReplayBytes {
 public:
  explicit ReplayBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies up to buf.size() bytes into `buf`; 0 once none are left.
  std::size_t Take(std::span<char> buf);

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Reads at least one byte; n == 0 with asio::error::eof at the end.
  virtual asio::awaitable<IoResult> ReadSome(std::span<char> buf) = 0;
  // Writes every byte of `bufs`, gathered.
  virtual asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) = 0;
  // Writes what the stream takes at once without waiting; returns the byte
  // count (0 when it takes nothing now, or cannot write without waiting).
  // Lets a writer skip the event loop when the socket has room, as it
  // usually has.
  virtual std::size_t TryWrite(std::span<const asio::const_buffer> bufs, std::error_code& ec) {
    (void)bufs;
    ec.clear();
    return 0;
  }
  // Reads what has arrived without waiting: n > 0; n == 0 and no error when
  // nothing has (WaitReadable then waits for more); or the end or a
  // failure. A stream that cannot tell answers operation_not_supported and
  // its reader uses ReadSome.
  virtual IoResult TryRead(std::span<char> buf) {
    (void)buf;
    return {asio::error::operation_not_supported, 0};
  }
  // Completes when a TryRead that found nothing may find bytes.
  virtual asio::awaitable<std::error_code> WaitReadable() {
    co_return asio::error::operation_not_supported;
  }
  // Waits for the next bytes, holding no buffer, and hands them to `events`
  // (ParkBuffer, then OnParkRead).
  virtual void ParkRead(StreamEvents* events) = 0;
  // Reads into `buf` and reports to events->OnWatchRead; `slot` cancels
  // the read (it may still complete with bytes when they came first).
  virtual void WatchRead(std::span<char> buf, asio::cancellation_slot slot,
                         StreamEvents* events) = 0;
  // Ends a pending WatchRead inside this call: OnWatchRead has run (with
  // operation_aborted) when it returns true, or its completion with bytes
  // is on its way. False: the stream cannot, and the slot must cancel it.
  virtual bool StopWatchReadAtOnce() { return false; }
  // Completes when the stream can take more bytes.
  virtual asio::awaitable<std::error_code> WaitWritable() = 0;
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
  // The descriptor for sendfile(2), or -1 when bytes must go through
  // Write (e.g. under TLS).
  virtual int SendfileFd() = 0;
  // Hands the stream over; reads first return `buffered`.
  virtual std::unique_ptr<ByteStream> TakeOver(std::string buffered) = 0;
  // The TLS facts of the connection, or nullptr for a plain one.
  virtual const TlsState* tls_state() const { return nullptr; }
};

// A plain TCP or Unix-domain socket.
class PlainStream final : public ServerStream {
 public:
  // Bound to the shard's io_context directly: a polymorphic executor would
  // cost every idle connection and every pending operation 48 bytes more.
  using Socket =
      asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;
  explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override;
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, std::error_code& ec) override;
  void ParkRead(StreamEvents* events) override { parked_.Start(socket_, events); }
  void WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events) override;
  bool StopWatchReadAtOnce() override { return CancelReadsAtOnce(socket_); }
  asio::awaitable<std::error_code> WaitWritable() override;
  void ShutdownSend() override;
  void Close() override;
  int SendfileFd() override { return socket_.is_open() ? socket_.native_handle() : -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  // The read of an idle connection, kept here rather than allocated per
  // wait.
  ParkedRead<StreamEvents> parked_;
};

}  // namespace ostrel
