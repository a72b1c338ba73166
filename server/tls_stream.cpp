#include "server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "net/draining_read.h"
#include "net/read_sequence.h"

namespace ostrel {

// The state under a TlsSocket's BIO. OpenSSL reads from `in`, which holds
// the bytes the plain-HTTP probe took and then what reads of the socket
// through the event loop brought (TlsSocket::Fill); it writes to the
// descriptor directly, without blocking and without SIGPIPE. `in` is freed
// whenever OpenSSL has taken all of it, so that an idle connection holds no
// buffer.
struct TlsBio {
  int fd = -1;
  std::string in;
  std::size_t in_used = 0;
  bool eof = false;    // the socket's stream has ended
  int read_errno = 0;  // a read of the socket failed, after the bytes in `in`
  int last_errno = 0;  // of the last failed read or send, for OpenSSL's caller

  static void Append(void* self, const char* bytes, std::size_t n) {
    auto* s = static_cast<TlsBio*>(self);
    if (s->in_used == s->in.size()) {
      s->in.clear();
      s->in_used = 0;
    }
    s->in.append(bytes, n);
  }
  // Whether a read from OpenSSL could only find that nothing has arrived.
  bool Drained() const { return in_used == in.size() && !eof && read_errno == 0; }
};

namespace {

// OpenSSL's error queue must be empty before a read or write, or
// SSL_get_error may report an earlier failure. Emptying it walks every slot
// of the queue, which costs more than the check on every record.
void ClearTlsErrors() {
  if (ERR_peek_error() != 0)
    ERR_clear_error();
}

int BioRead(BIO* b, char* out, int len) {
  auto* s = static_cast<TlsBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0)
    return 0;
  if (s->in_used < s->in.size()) {
    std::size_t n = std::min(static_cast<std::size_t>(len), s->in.size() - s->in_used);
    std::memcpy(out, s->in.data() + s->in_used, n);
    s->in_used += n;
    if (s->in_used == s->in.size()) {
      std::string().swap(s->in);
      s->in_used = 0;
    }
    return static_cast<int>(n);
  }
  if (s->eof)
    return 0;
  if (s->read_errno != 0) {
    s->last_errno = s->read_errno;
    return -1;
  }
  BIO_set_retry_read(b);
  return -1;
}

int BioWrite(BIO* b, const char* in, int len) {
  auto* s = static_cast<TlsBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0)
    return 0;
  for (;;) {
    ssize_t n = ::send(s->fd, in, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return static_cast<int>(n);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s->last_errno = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TlsBio*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kFullRecord = 16384;
constexpr std::size_t kRampBytes = 128 * 1024;
constexpr std::size_t kRampRecords = 1000;

// Caps the size of the records written from now on. OpenSSL also lowers its
// split size with the maximum but never raises it again, and a write is cut
// at the split size: both are set, or records would stay small for good.
void SetRecordLimit(SSL* ssl, std::size_t bytes) {
  SSL_set_max_send_fragment(ssl, static_cast<long>(bytes));
  SSL_set_split_send_fragment(ssl, static_cast<long>(bytes));
}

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

}  // namespace

asio::awaitable<std::unique_ptr<TlsStream>> AcceptTls(PlainStream::Socket socket,
                                                      const std::string& peer,
                                                      std::shared_ptr<TlsSettings> settings) {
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
      CountCompletedRead();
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
    co_return nullptr;
  }

  SSL* ssl = SSL_new(settings->context().native_handle());
  if (ssl == nullptr) {
    Log("http: TLS handshake error from " + peer + ": tls: handshake failed");
    std::error_code ignored;
    socket.close(ignored);
    co_return nullptr;
  }
  auto tls = std::make_unique<TlsSocket>(std::move(socket), ssl, std::string_view(first, have));
  if (std::error_code ec = co_await tls->Handshake()) {
    unsigned long openssl_error = 0;
    if (ec.category() == asio::error::get_ssl_category())
      openssl_error = static_cast<unsigned long>(ec.value());
    bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                  ec == asio::error::connection_reset;
    Log("http: TLS handshake error from " + peer + ": " +
        HandshakeFailureText(tls->ssl(), openssl_error, closed));
    tls->Close();
    co_return nullptr;
  }
  co_return std::make_unique<TlsStream>(std::move(tls));
}

namespace {

// The stream a handler takes over: the bytes read ahead first, then the
// TLS connection's own.
class TakenOverTls final : public ByteStream {
 public:
  TakenOverTls(std::unique_ptr<TlsSocket> tls, std::string buffered)
      : tls_(std::move(tls)), buffered_(std::move(buffered)) {}
  ~TakenOverTls() override { Close(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty())
      co_return std::size_t{0};
    if (std::size_t n = buffered_.Take(buf); n > 0)
      co_return n;
    IoResult r = co_await tls_->ReadSome(buf);
    // A peer that closes without a close_notify has ended its stream too.
    if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated)
      co_return std::size_t{0};
    if (r.ec)
      co_return Error(r.ec);
    co_return r.n;
  }
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    IoResult r = co_await tls_->WriteAll(bytes.data(), bytes.size());
    if (r.ec)
      co_return Error(r.ec);
    co_return Result<void>();
  }
  void Close() override { tls_->Close(); }

 private:
  std::unique_ptr<TlsSocket> tls_;
  ReplayBytes buffered_;
};

}  // namespace

TlsSocket::TlsSocket(Socket socket, SSL* ssl, std::string_view read_first)
    : socket_(std::move(socket)), ssl_(ssl), bio_(std::make_unique<TlsBio>()) {
  bio_->fd = socket_.native_handle();
  bio_->in.assign(read_first);
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, bio_.get());
  SSL_set_bio(ssl_, bio, bio);
  // Whatever the socket holds is read at once, not a record header and
  // then its body: half the reads.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() {
  SSL_free(ssl_);
}

void TlsSocket::Close() {
  bio_->fd = -1;
  std::error_code ignored;
  socket_.close(ignored);
}

std::error_code TlsSocket::Failure(int ret, TlsWant& want) {
  want = TlsWant::kNone;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      want = TlsWant::kRead;
      return {};
    case SSL_ERROR_WANT_WRITE:
      want = TlsWant::kWrite;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (unsigned long error = ERR_get_error(); error != 0)
        return {static_cast<int>(error), asio::error::get_ssl_category()};
      if (bio_->last_errno != 0)
        return {bio_->last_errno, std::system_category()};
      return asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL: {
      unsigned long error = ERR_get_error();
      if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      return {static_cast<int>(error), asio::error::get_ssl_category()};
    }
    default:
      return asio::ssl::error::unexpected_result;
  }
}

// Runs `op` (an OpenSSL call returning 1 on success) until it succeeds or
// fails, waiting for the socket whenever OpenSSL asks to.
template <class Op>
asio::awaitable<std::error_code> TlsSocket::Drive(Op op) {
  for (;;) {
    ClearTlsErrors();
    bio_->last_errno = 0;
    int ret = op();
    if (ret == 1)
      co_return std::error_code();
    TlsWant want;
    if (std::error_code ec = Failure(ret, want); want == TlsWant::kNone)
      co_return ec;
    if (want == TlsWant::kRead) {
      if (std::error_code ec = co_await Fill())
        co_return ec;
      continue;
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kAsTuple);
    if (ec)
      co_return ec;
  }
}

std::error_code TlsSocket::Filled(std::error_code ec) {
  if (ec == asio::error::eof)
    bio_->eof = true;
  else if (ec == asio::error::operation_aborted)
    return ec;
  else if (ec)
    bio_->read_errno = ec.value();
  return {};
}

asio::awaitable<std::error_code> TlsSocket::Fill() {
  auto [ec, n] = co_await AsyncReadInto(socket_, ReadSink{&TlsBio::Append, bio_.get()}, kAsTuple);
  co_return Filled(ec);
}

template <class Done>
void TlsSocket::FillThen(Done done) {
  AsyncReadInto(socket_, ReadSink{&TlsBio::Append, bio_.get()}, std::move(done));
}

asio::awaitable<std::error_code> TlsSocket::Handshake() {
  co_return co_await Drive([this] { return SSL_do_handshake(ssl_); });
}

asio::awaitable<IoResult> TlsSocket::ReadSome(std::span<char> buf) {
  std::size_t n = 0;
  std::error_code ec =
      co_await Drive([&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); });
  co_return IoResult{ec, ec ? 0 : n};
}

asio::awaitable<IoResult> TlsSocket::WriteAll(const char* bytes, std::size_t n) {
  if (n == 0)
    co_return IoResult{};
  // Without partial writes OpenSSL reports success once every record of
  // `bytes` is on the socket; a retry passes the same bytes again.
  std::size_t written = 0;
  std::error_code ec = co_await Drive([&] { return SSL_write_ex(ssl_, bytes, n, &written); });
  co_return IoResult{ec, ec ? 0 : n};
}

IoResult TlsSocket::TryRead(std::span<char> buf, TlsWant& want) {
  // Nothing received, nothing held by OpenSSL and nothing a read left it
  // writing (a KeyUpdate answer that found the socket full): SSL_read would
  // only find that out, and with released buffers it allocates and frees a
  // record buffer to do so (every idle connection's read starts this way).
  if (bio_->Drained() && SSL_has_pending(ssl_) == 0 && !read_wants_write_) {
    want = TlsWant::kRead;
    return IoResult{};
  }
  ClearTlsErrors();
  bio_->last_errno = 0;
  std::size_t n = 0;
  int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (ret == 1) {
    want = TlsWant::kNone;
    read_wants_write_ = false;
    return IoResult{{}, n};
  }
  std::error_code ec = Failure(ret, want);
  read_wants_write_ = want == TlsWant::kWrite;
  return IoResult{ec, 0};
}

TlsStream::TlsStream(std::unique_ptr<TlsSocket> tls)
    : tls_(std::move(tls)), self_(std::make_shared<TlsStream*>(this)) {
  SSL* ssl = tls_->ssl();
  state_.version = static_cast<std::uint16_t>(SSL_version(ssl));
  state_.cipher_suite = CipherCode(ssl);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn != nullptr)
    state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  record_step_ = RecordStep(ssl);
  SetRecordLimit(ssl, record_step_);
}

TlsStream::~TlsStream() = default;

asio::awaitable<IoResult> TlsStream::ReadSome(std::span<char> buf) {
  IoResult r = co_await tls_->ReadSome(buf);
  // A client that closes without close_notify ends the stream like any
  // other end.
  if (r.ec == asio::ssl::error::stream_truncated)
    r.ec = asio::error::eof;
  co_return r;
}

asio::awaitable<IoResult> TlsStream::Write(std::span<const asio::const_buffer> bufs) {
  if (bufs.size() == 1)
    co_return co_await WriteRecords(static_cast<const char*>(bufs[0].data()), bufs[0].size());
  // Small pieces (a head, a chunk's framing, a small body) are gathered so
  // that they share records and system calls; a piece of a full record or
  // more goes out from where it is. The gathered copy belongs to this write.
  std::string gathered;
  std::size_t written = 0;
  auto flush = [&]() -> asio::awaitable<std::error_code> {
    if (gathered.empty())
      co_return std::error_code();
    IoResult r = co_await WriteRecords(gathered.data(), gathered.size());
    written += r.n;
    gathered.clear();
    co_return r.ec;
  };
  for (const asio::const_buffer& b : bufs) {
    const char* p = static_cast<const char*>(b.data());
    if (b.size() < kFullRecord) {
      gathered.append(p, b.size());
      if (gathered.size() < kFullRecord)
        continue;
      if (std::error_code ec = co_await flush())
        co_return IoResult{ec, written};
      continue;
    }
    if (std::error_code ec = co_await flush())
      co_return IoResult{ec, written};
    IoResult r = co_await WriteRecords(p, b.size());
    written += r.n;
    if (r.ec)
      co_return IoResult{r.ec, written};
  }
  std::error_code ec = co_await flush();
  co_return IoResult{ec, written};
}

asio::awaitable<IoResult> TlsStream::WriteRecords(const char* bytes, std::size_t n) {
  if (record_step_ == 0)
    co_return co_await tls_->WriteAll(bytes, n);
  // While the records grow, every record of this write is held to the size
  // the next record may have (later ones could be larger).
  std::size_t limit = std::min(kFullRecord, record_step_ * (records_sent_ + 1));
  SetRecordLimit(tls_->ssl(), limit);
  IoResult r = co_await tls_->WriteAll(bytes, n);
  records_sent_ += (n + limit - 1) / limit;
  bytes_sent_ += r.n;
  if (bytes_sent_ >= kRampBytes || records_sent_ >= kRampRecords) {
    record_step_ = 0;
    SetRecordLimit(tls_->ssl(), kFullRecord);
  }
  co_return r;
}

IoResult TlsStream::TryRead(std::span<char> buf) {
  TlsWant want;
  IoResult r = tls_->TryRead(buf, want);
  if (want != TlsWant::kNone)
    try_read_waits_for_ = want;
  if (r.ec == asio::ssl::error::stream_truncated)
    r.ec = asio::error::eof;
  return r;
}

asio::awaitable<std::error_code> TlsStream::WaitReadable() {
  // OpenSSL has taken every byte read (or found the socket full, when it
  // must write first). The wait is handed to the caller as it is, not
  // awaited in a coroutine of its own: a connection waiting for its next
  // frames holds one frame less.
  if (try_read_waits_for_ != TlsWant::kWrite)
    return tls_->Fill();
  return WaitWritable();
}

template <class Report>
void TlsStream::CallbackRead(std::span<char> buf, asio::cancellation_slot slot, Report report) {
  TlsWant want;
  IoResult r = tls_->TryRead(buf, want);
  if (want == TlsWant::kNone) {
    // Done at once (the bytes were buffered): reported from the event loop,
    // as a read that had to wait would be.
    asio::post(tls_->socket().get_executor(),
               [report = std::move(report), r]() mutable { report(r.ec, r.n); });
    return;
  }
  std::weak_ptr<TlsStream*> self = self_;
  auto ready = [self, buf, slot, report = std::move(report)](std::error_code ec) mutable {
    std::shared_ptr<TlsStream*> alive = self.lock();
    if (!ec && (!alive || (*alive)->tls_ == nullptr))
      ec = asio::error::operation_aborted;
    if (ec) {
      report(ec, 0);
      return;
    }
    (*alive)->CallbackRead(buf, slot, std::move(report));
  };
  if (want == TlsWant::kWrite) {
    tls_->socket().async_wait(asio::socket_base::wait_write,
                              asio::bind_cancellation_slot(slot, std::move(ready)));
    return;
  }
  // The bytes land in the BIO; only a cancellation is reported from here,
  // anything else by the next OpenSSL read.
  TlsSocket* tls = tls_.get();
  tls->FillThen(asio::bind_cancellation_slot(slot, [self, tls, ready = std::move(ready)](
                                                       std::error_code ec, std::size_t) mutable {
    std::shared_ptr<TlsStream*> alive = self.lock();
    ready(alive && (*alive)->tls_.get() == tls ? tls->Filled(ec)
                                               : std::error_code(asio::error::operation_aborted));
  }));
}

void TlsStream::ParkRead(StreamEvents* events) {
  CallbackRead(std::span<char>(park_buf_, sizeof park_buf_), asio::cancellation_slot(),
               [ref = EventsRef(events), from = park_buf_](std::error_code ec, std::size_t n) {
                 if (n > 0)
                   std::memcpy(ref->ParkBuffer(n), from, n);
                 ref->OnParkRead(ec, n);
               });
}

void TlsStream::WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events) {
  CallbackRead(buf, slot, [ref = EventsRef(events)](std::error_code ec, std::size_t n) {
    if (ec == asio::ssl::error::stream_truncated)
      ec = asio::error::eof;
    ref->OnWatchRead(ec, n);
  });
}

asio::awaitable<std::error_code> TlsStream::WaitWritable() {
  auto [ec] = co_await tls_->socket().async_wait(asio::socket_base::wait_write, kAsTuple);
  co_return ec;
}

void TlsStream::ShutdownSend() {
  if (tls_ == nullptr)
    return;
  std::error_code ignored;
  tls_->socket().shutdown(asio::socket_base::shutdown_send, ignored);
}

void TlsStream::Close() {
  if (tls_ != nullptr)
    tls_->Close();
}

std::unique_ptr<ByteStream> TlsStream::TakeOver(std::string buffered) {
  SetRecordLimit(tls_->ssl(), kFullRecord);
  return std::make_unique<TakenOverTls>(std::move(tls_), std::move(buffered));
}

}  // namespace ostrel
