#include "server/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/taken_over_stream.h"

namespace ostrel {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kFullRecord = 16384;
constexpr std::size_t kRampBytes = 128 * 1024;
constexpr std::size_t kRampRecords = 1000;

// One step of the growing records: 1208 bytes (a packet of a common path's
// size) less the record header and what the cipher adds to each record.
std::size_t RecordStep(const SSL* ssl) {
  std::size_t overhead = 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (SSL_version(ssl) >= TLS1_3_VERSION) {
    overhead = 16 + 1;  // tag, content type
  } else if (cipher != nullptr && SSL_CIPHER_is_aead(cipher)) {
    overhead = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305 ? 16 : 8 + 16;
  } else {
    // CBC: explicit IV (TLS 1.1 and later), SHA-1 MAC, padding.
    overhead = (SSL_version(ssl) >= TLS1_1_VERSION ? 16 : 0) + 20 + 16;
  }
  return 1208 - 5 - overhead;
}

std::uint16_t CipherCode(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  return cipher != nullptr ? static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher)) : 0;
}

asio::awaitable<void> Handshake(PlainStream::Socket socket, std::string peer,
                                RequestHandler& handler, std::shared_ptr<TlsSettings> settings,
                                asio::io_context::executor_type executor) {
  // Plain HTTP sent to the TLS socket gets a plain answer: the first five
  // bytes decide. They are taken off the socket (peeking would leave the
  // socket readable, so waiting for more would never sleep) and handed to
  // the handshake afterwards. A TLS record starts with 0x16 and needs no
  // more bytes to tell.
  char first[5];
  std::size_t have = 0;
  while (have < sizeof first && !(have > 0 && static_cast<unsigned char>(first[0]) == 0x16)) {
    ssize_t n = ::recv(socket.native_handle(), first + have, sizeof first - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      break;  // the end of the stream or a failure: the handshake reports it
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kAsTuple);
    if (ec)
      break;
  }
  if (LooksLikePlainHttp(std::string_view(first, have))) {
    // Take what the client sent so far, so that closing does not reset the
    // connection under the answer.
    char sink[4096];
    while (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    co_await asio::async_write(
        socket, asio::buffer(kPlainHttpToTlsAnswer.data(), kPlainHttpToTlsAnswer.size()), kAsTuple);
    Log("http: TLS handshake error from " + peer +
        ": client sent an HTTP request to an HTTPS server");
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
    co_return;
  }

  auto stream = std::make_unique<TlsStream::Stream>(std::move(socket), settings->context());
  ERR_clear_error();
  auto [ec, used] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                     asio::buffer(first, have), kAsTuple);
  if (ec) {
    unsigned long openssl_error = 0;
    if (ec.category() == asio::error::get_ssl_category())
      openssl_error = static_cast<unsigned long>(ec.value());
    bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                  ec == asio::error::connection_reset;
    Log("http: TLS handshake error from " + peer + ": " +
        HandshakeFailureText(stream->native_handle(), openssl_error, closed));
    std::error_code ignored;
    stream->next_layer().close(ignored);
    co_return;
  }
  auto tls = std::make_unique<TlsStream>(std::move(stream));
  if (tls->tls_state()->negotiated_protocol == "h2") {
    StartHttp2(std::move(tls), std::move(peer), handler, executor);
  } else {
    StartHttp1(std::move(tls), std::move(peer), handler, executor);
  }
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {
  SSL* ssl = stream_->native_handle();
  state_.version = static_cast<std::uint16_t>(SSL_version(ssl));
  state_.cipher_suite = CipherCode(ssl);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn != nullptr)
    state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  record_step_ = RecordStep(ssl);
  SSL_set_max_send_fragment(ssl, record_step_);
}

asio::awaitable<IoResult> TlsStream::ReadSome(std::span<char> buf) {
  auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
  // A client that closes without close_notify ends the stream like any
  // other end.
  if (ec == asio::ssl::error::stream_truncated)
    ec = asio::error::eof;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::Write(std::span<const asio::const_buffer> bufs) {
  if (record_step_ == 0) {
    auto [ec, n] = co_await asio::async_write(*stream_, bufs, kAsTuple);
    co_return IoResult{ec, n};
  }
  // While the records grow, every record of this write is held to the size
  // the next record may have (later ones could be larger).
  std::size_t limit = std::min(kFullRecord, record_step_ * (records_sent_ + 1));
  SSL_set_max_send_fragment(stream_->native_handle(), limit);
  auto [ec, n] = co_await asio::async_write(*stream_, bufs, kAsTuple);
  for (const asio::const_buffer& b : bufs)
    records_sent_ += (b.size() + limit - 1) / limit;
  bytes_sent_ += n;
  if (bytes_sent_ >= kRampBytes || records_sent_ >= kRampRecords) {
    record_step_ = 0;
    SSL_set_max_send_fragment(stream_->native_handle(), kFullRecord);
  }
  co_return IoResult{ec, n};
}

void TlsStream::ParkRead(std::span<char> buf, StreamEvents* events) {
  stream_->async_read_some(
      asio::buffer(buf.data(), buf.size()),
      [ref = EventsRef(events)](std::error_code ec, std::size_t n) { ref->OnParkRead(ec, n); });
}

void TlsStream::WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events,
                          unsigned generation) {
  stream_->async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(
          slot, [ref = EventsRef(events), generation](std::error_code ec, std::size_t n) {
            if (ec == asio::ssl::error::stream_truncated)
              ec = asio::error::eof;
            ref->OnWatchRead(ec, n, generation);
          }));
}

asio::awaitable<std::error_code> TlsStream::WaitWritable() {
  auto [ec] = co_await stream_->next_layer().async_wait(asio::socket_base::wait_write, kAsTuple);
  co_return ec;
}

void TlsStream::ShutdownSend() {
  std::error_code ignored;
  stream_->next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
}

void TlsStream::Close() {
  std::error_code ignored;
  stream_->next_layer().close(ignored);
}

std::unique_ptr<ByteStream> TlsStream::TakeOver(std::string buffered) {
  SSL_set_max_send_fragment(stream_->native_handle(), kFullRecord);
  return std::make_unique<TakenOverStream<std::unique_ptr<Stream>>>(std::move(stream_),
                                                                    std::move(buffered));
}

void StartTls(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
              std::shared_ptr<TlsSettings> settings, asio::io_context::executor_type executor) {
  asio::co_spawn(
      executor,
      Handshake(std::move(socket), std::move(peer), handler, std::move(settings), executor),
      [](std::exception_ptr) {});
}

}  // namespace ostrel
