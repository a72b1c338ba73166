// ServerStream: the byte stream under an HTTP/1.x connection (a TCP or Unix
// socket today, a TLS stream later). The connection code is written once
// against it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "server/response_writer.h"

namespace ostrel {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Reads at least one byte; n == 0 with asio::error::eof at the end.
  virtual asio::awaitable<IoResult> ReadSome(std::span<char> buf) = 0;
  // Writes every byte of `bufs`, gathered.
  virtual asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) = 0;
  // Completes when the stream has bytes or an end to read, or when `slot`
  // is signalled (operation_aborted).
  virtual asio::awaitable<std::error_code> WaitReadable(asio::cancellation_slot slot) = 0;
  // Completes when the stream can take more bytes.
  virtual asio::awaitable<std::error_code> WaitWritable() = 0;
  // Without consuming anything: 1 when a byte is waiting, 0 at the end of
  // the stream, -1 when nothing is there yet, -2 on a failure.
  virtual int Peek() = 0;
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
  // The descriptor for sendfile(2), or -1 when bytes must go through
  // Write (e.g. under TLS).
  virtual int SendfileFd() = 0;
  // Hands the stream over; reads first return `buffered`.
  virtual std::unique_ptr<ByteStream> TakeOver(std::string buffered) = 0;
};

// A plain TCP or Unix-domain socket.
class PlainStream final : public ServerStream {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override;
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<std::error_code> WaitReadable(asio::cancellation_slot slot) override;
  asio::awaitable<std::error_code> WaitWritable() override;
  int Peek() override;
  void ShutdownSend() override;
  void Close() override;
  int SendfileFd() override { return socket_.is_open() ? socket_.native_handle() : -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

}  // namespace ostrel
