// A TLS connection under the HTTP/1 connection code, and the handshake that
// precedes it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/server_stream.h"
#include "server/tls.h"

namespace ostrel {

// One OpenSSL connection driven directly on its non-blocking socket.
// OpenSSL reads and writes the descriptor itself through a small BIO, so a
// record is encrypted straight into the buffer that is sent and decrypted
// out of the one that was received, and an idle connection holds no record
// buffers at all (they are released between records).
struct TlsBio;

// What a TLS operation that could not finish at once waits for.
enum class TlsWant { kNone, kRead, kWrite };

class TlsSocket {
 public:
  using Socket = PlainStream::Socket;
  // Takes `ssl` and the bytes already read off the socket, which OpenSSL
  // reads before the socket's own.
  TlsSocket(Socket socket, SSL* ssl, std::string_view read_first);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // Failures carry OpenSSL's error in Asio's SSL category, as Asio's own
  // TLS stream reports them; a peer that closes without close_notify gives
  // asio::ssl::error::stream_truncated, a close_notify asio::error::eof.
  asio::awaitable<std::error_code> Handshake();
  asio::awaitable<IoResult> ReadSome(std::span<char> buf);
  // Writes all of `bytes` in records of at most the current fragment size.
  asio::awaitable<IoResult> WriteAll(const char* bytes, std::size_t n);
  // One read without waiting: `want` tells what it would have waited for.
  IoResult TryRead(std::span<char> buf, TlsWant& want);
  // Reads what the socket has for OpenSSL, waiting for it when the socket
  // is empty; errors of the socket are reported by OpenSSL's next read.
  // Fails only when cancelled.
  asio::awaitable<std::error_code> Fill();
  // The same read, reporting (error_code, bytes) to `done`, which may carry a
  // cancellation slot and must pass the error to Filled if the socket still
  // exists.
  template <class Done>
  void FillThen(Done done);
  // Notes the end of a socket read for OpenSSL; returns the error to report
  // (a cancellation), if any.
  std::error_code Filled(std::error_code ec);
  // Closes the socket; OpenSSL cannot reach the descriptor afterwards (its
  // number may soon belong to another connection).
  void Close();

  Socket& socket() { return socket_; }
  SSL* ssl() { return ssl_; }

 private:
  // The failure of an operation that returned `ret`, or what it waits for.
  std::error_code Failure(int ret, TlsWant& want);
  template <class Op>
  asio::awaitable<std::error_code> Drive(Op op);

  Socket socket_;
  SSL* ssl_;
  std::unique_ptr<TlsBio> bio_;
  // The last read found the socket full while OpenSSL was writing (its
  // answer to a KeyUpdate): the next read must let it finish.
  bool read_wants_write_ = false;
};

class TlsStream final : public ServerStream {
 public:
  explicit TlsStream(std::unique_ptr<TlsSocket> tls);
  ~TlsStream() override;

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override;
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override;
  IoResult TryRead(std::span<char> buf) override;
  asio::awaitable<std::error_code> WaitReadable() override;
  void ParkRead(StreamEvents* events) override;
  void WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events) override;
  asio::awaitable<std::error_code> WaitWritable() override;
  void ShutdownSend() override;
  void Close() override;
  int SendfileFd() override { return -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override;

  const TlsState* tls_state() const override { return &state_; }

 private:
  // A read that waits for the socket in callbacks: ParkRead and WatchRead.
  template <class Report>
  void CallbackRead(std::span<char> buf, asio::cancellation_slot slot, Report report);
  asio::awaitable<IoResult> WriteRecords(const char* bytes, std::size_t n);

  std::unique_ptr<TlsSocket> tls_;
  // Pending callbacks hold a weak reference: a read that completes after the
  // stream is gone reports an abort instead of touching it.
  std::shared_ptr<TlsStream*> self_;
  TlsState state_;
  // What the last TryRead that found nothing needs from the socket.
  TlsWant try_read_waits_for_ = TlsWant::kRead;
  // Records of application data start small and grow, so that the first
  // bytes of a connection can be read before a full record has arrived:
  // the n-th record carries at most n steps, until 128 KiB or 1000 records
  // have been sent.
  std::size_t record_step_ = 0;  // 0: records are full size
  std::size_t records_sent_ = 0;
  std::size_t bytes_sent_ = 0;
  // The first bytes of the next request land here while the connection is
  // idle (OpenSSL decrypts into a buffer given up front); small requests
  // fit, so they need no second read.
  char park_buf_[64];
};

// The TLS side of an accepted connection: answers plain HTTP with the fixed
// 400 text, runs the handshake (logging a failure), and returns the
// stream, or nullptr when the connection has ended. Must run on the
// socket's executor.
asio::awaitable<std::unique_ptr<TlsStream>> AcceptTls(PlainStream::Socket socket,
                                                      const std::string& peer,
                                                      std::shared_ptr<TlsSettings> settings);

}  // namespace ostrel
