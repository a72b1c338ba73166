// A TLS connection under the HTTP/1 connection code, and the handshake that
// precedes it.
#pragma once

#include <asio/ssl/stream.hpp>
#include <memory>

#include "server/request_handler.h"
#include "server/server_stream.h"
#include "server/tls.h"

namespace ostrel {

class TlsStream final : public ServerStream {
 public:
  using Stream = asio::ssl::stream<PlainStream::Socket>;
  explicit TlsStream(std::unique_ptr<Stream> stream);

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override;
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override;
  void ParkRead(std::span<char> buf, StreamEvents* events) override;
  void WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events,
                 unsigned generation) override;
  asio::awaitable<std::error_code> WaitWritable() override;
  void ShutdownSend() override;
  void Close() override;
  int SendfileFd() override { return -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override;

  const TlsState* tls_state() const override { return &state_; }

 private:
  std::unique_ptr<Stream> stream_;
  TlsState state_;
  // Records of application data start small and grow, so that the first
  // bytes of a connection can be read before a full record has arrived:
  // the n-th record carries at most n steps, until 128 KiB or 1000 records
  // have been sent.
  std::size_t record_step_ = 0;  // 0: records are full size
  std::size_t records_sent_ = 0;
  std::size_t bytes_sent_ = 0;
};

// Serves one accepted connection with TLS: answers plain HTTP with the fixed
// 400 text, runs the handshake (logging a failure), then serves HTTP/1.1.
// Must be called on the connection's executor.
void StartTls(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
              std::shared_ptr<TlsSettings> settings, asio::io_context::executor_type executor);

}  // namespace ostrel
