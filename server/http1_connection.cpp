#include "server/http1_connection.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "base/http_date.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "server/chunked.h"
#include "server/http1_parse.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How much of an unread request body the server reads and drops after the
// handler, to keep the connection usable.
constexpr std::int64_t kMaxPostHandlerRead = 256 << 10;
constexpr std::size_t kResponseBufferSize = 2048;
constexpr std::size_t kWriteBufferSize = 4096;
// File bodies up to this size are copied rather than sent with sendfile(2).
constexpr std::size_t kSmallFileBody = 16 * 1024;
constexpr std::int64_t kOptionsBodyLimit = 4096;
constexpr auto kLinger = std::chrono::milliseconds(500);

// A failure of the handler's own making (e.g. an impossible status code).
struct HandlerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199)
    return false;
  return code != 204 && code != 304;
}

std::string Where(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + " (" +
         loc.function_name() + ")";
}

std::string MakeStatusLine(bool http11, int code) {
  std::string out(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                    static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10)};
  out.append(digits, 3);
  std::string_view reason = ReasonPhrase(code);
  if (!reason.empty()) {
    out.push_back(' ');
    out.append(reason);
  } else {
    out.append(" status code "sv);
    out.append(std::to_string(code));
  }
  out.append("\r\n"sv);
  return out;
}

// Status lines are built once per thread and code, and copied after.
void AppendStatusLine(std::string& out, bool http11, int code) {
  if (code < 100 || code > 599) {
    out.append(MakeStatusLine(http11, code));
    return;
  }
  thread_local std::array<std::string, 2 * 500> lines;
  std::string& line = lines[(http11 ? 500 : 0) + (code - 100)];
  if (line.empty())
    line = MakeStatusLine(http11, code);
  out.append(line);
}

// One field line: CR and LF in the value become blanks, surrounding blanks
// and tabs are trimmed.
void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  value = TrimOws(value);
  bool has_line_break = false;
  for (char c : value)
    has_line_break |= (c == '\r' || c == '\n');
  std::string cleaned;
  if (has_line_break) {
    // CR and LF become blanks, which may then need trimming in turn.
    cleaned.assign(value);
    for (char& c : cleaned) {
      if (c == '\r' || c == '\n')
        c = ' ';
    }
    value = TrimSet(cleaned, " \t");
  }
  // One resize and plain copies: this runs for every field of every answer.
  std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

// Appends every field of `h` whose name is a token, sorted by name (values of
// one name in their order), skipping names for which `skip` is true.
template <class Skip>
void AppendSortedFields(std::string& out, const HeaderMap& h, Skip skip) {
  thread_local std::vector<const HeaderMap::Field*> order;
  order.clear();
  for (const HeaderMap::Field& f : h.fields()) {
    if (IsToken(f.name) && !skip(f.name))
      order.push_back(&f);
  }
  auto by_name = [](const HeaderMap::Field* a, const HeaderMap::Field* b) {
    return a->name < b->name;
  };
  if (order.size() > 16) {
    std::stable_sort(order.begin(), order.end(), by_name);
  } else {
    // Insertion sort: stable, and quicker than std::stable_sort (which also
    // allocates) for the handful of fields most answers have.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const HeaderMap::Field* f = order[i];
      std::size_t j = i;
      for (; j > 0 && by_name(f, order[j - 1]); --j)
        order[j] = order[j - 1];
      order[j] = f;
    }
  }
  for (const HeaderMap::Field* f : order)
    AppendFieldLine(out, f->name, f->value);
}

std::string TraceOf(const std::exception& e) {
  std::string trace = "failure of type ";
  trace += typeid(e).name();
  trace += '\n';
  if (trace.size() > 65536)
    trace.resize(65536);
  return trace;
}

class Connection;
struct Exchange;

// The request body as the handler reads it.
class Body final : public BodyReader {
 public:
  enum class Mode { kNone, kFixed, kChunked, kUntilClose };

  void Start(Connection* conn, Exchange* ex, Mode mode, std::int64_t length, bool expect_continue) {
    conn_ = conn;
    ex_ = ex;
    mode_ = mode;
    remaining_ = length;
    done_ = mode == Mode::kNone;
    closed_ = false;
    failed_ = false;
    expect_continue_ = expect_continue;
    continue_sent_ = false;
    chunked_.Reset();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override { closed_ = true; }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  bool closed_early() const { return closed_ && !done_; }
  bool expects_continue() const { return expect_continue_; }
  bool continue_sent() const { return continue_sent_; }
  bool unfinished() const { return !done_; }
  // Bytes of a declared length still unread, or -1 without a declared length.
  std::int64_t remaining_declared() const { return mode_ == Mode::kFixed ? remaining_ : -1; }

  // Reads and drops up to `limit` bytes. Returns true when the end of the
  // body was reached, false when `limit` bytes did not reach it.
  asio::awaitable<Result<bool>> Discard(std::int64_t limit);

 private:
  asio::awaitable<Result<std::size_t>> ReadInternal(std::span<char> buf);
  Result<std::size_t> Fail(std::string text) {
    failed_ = true;
    return Error(std::move(text));
  }
  void Finished();

  Connection* conn_ = nullptr;
  Exchange* ex_ = nullptr;
  Mode mode_ = Mode::kNone;
  std::int64_t remaining_ = 0;
  bool done_ = true;
  bool closed_ = false;
  bool failed_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  ChunkedDecoder chunked_{kReadBufferSize, kReadBufferSize};
};

// The HTTP/1 response writer.
class Writer final : public ResponseWriter {
 public:
  void Start(Connection* conn, Exchange* ex);

  HeaderMap& Header() override { return header_; }
  asio::awaitable<void> WriteStatus(int code, std::source_location where) override;
  asio::awaitable<Result<std::size_t>> WriteBody(std::span<const char> bytes,
                                                 std::source_location where) override;
  asio::awaitable<Result<std::int64_t>> WriteFileRange(int fd, std::int64_t offset,
                                                       std::int64_t length) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOverConnection() override;
  RequestContext& Context() override;

  // Completes the response after the handler returned. Returns whether the
  // connection may carry another request.
  asio::awaitable<bool> Finish();

  bool wrote_final() const { return wrote_final_; }
  std::int64_t written() const { return written_; }
  bool taken_over() const { return taken_over_; }
  bool abandoned_body() const { return abandoned_; }
  bool continue_disabled() const { return continue_disabled_; }
  // The request body went over a limit: close after the reply.
  void RequestTooLarge() {
    close_after_reply_ = true;
    abandoned_ = true;
    if (!wrote_final_)
      header_.Set("Connection", "close");
  }
  void CloseAfterReply() { close_after_reply_ = true; }

 private:
  // Passes body bytes to the framing layer; the header block goes out first.
  asio::awaitable<bool> Frame(std::string_view bytes);
  asio::awaitable<bool> WriteHeaderBlock(std::string_view first_bytes);
  // The head in steps, so that the usual case needs no coroutine: BeginHead
  // decides the framing and, unless the unread request body must be dropped
  // first, builds the head and buffers it. FinishHead does what is left.
  enum class HeadStep { kWritten, kNeedsAppend, kNeedsBodyDrop };
  HeadStep BeginHead(std::string_view first_bytes);
  // Builds the head in ex_->head; true when it was buffered.
  bool BuildHead(std::string_view first_bytes, bool body_too_big);
  asio::awaitable<bool> FinishHead(HeadStep step, std::string_view first_bytes);
  // Reads and drops what the handler left of the request body; true when the
  // rest was too big and the answer must say "Connection: close".
  asio::awaitable<bool> DropUnreadBody();
  Result<std::size_t> WriteFailure() const;

  Connection* conn_ = nullptr;
  Exchange* ex_ = nullptr;
  HeaderMap header_;    // the handler's map
  HeaderMap snapshot_;  // the fields as they were when the final status was written
  bool snapshot_taken_ = false;
  static void TakeSnapshot(void* self) {
    auto* w = static_cast<Writer*>(self);
    w->snapshot_ = w->header_;
    w->snapshot_taken_ = true;
  }
  int status_ = 0;
  bool wrote_final_ = false;
  bool header_sent_ = false;
  bool chunking_ = false;
  bool handler_done_ = false;
  bool close_after_reply_ = false;
  bool abandoned_ = false;
  bool taken_over_ = false;
  bool continue_disabled_ = false;
  bool is_head_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::vector<std::string> trailer_names_;
  // What BeginHead learnt from the handler's fields, for BuildHead.
  struct HeadPlan {
    const HeaderMap* snapshot = nullptr;
    bool has_te = false, has_cl = false, has_ct = false, has_date = false;
    bool auto_length = false;  // Content-Length from the whole body at hand
    bool keep_alive_10 = false;
    std::string_view te, content_encoding, conn, upgrade;
  };
  HeadPlan plan_;
  char resp_buf_[kResponseBufferSize];
  std::size_t resp_len_ = 0;
};

// The connection's buffers while it is busy: the read buffer (grown only for
// a head larger than 4096 bytes) and the write buffer.
struct ConnIo {
  char* rbuf = inline_rbuf;
  std::size_t rcap = kReadBufferSize, rbeg = 0, rend = 0;
  std::size_t wlen = 0;
  bool writing = false;
  bool write_failed = false;
  std::string write_error;
  char inline_rbuf[kReadBufferSize];
  char wbuf[kWriteBufferSize];

  ConnIo() = default;
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;
  ~ConnIo() { Reset(); }
  void Reset() {
    if (rbuf != inline_rbuf)
      delete[] rbuf;
    rbuf = inline_rbuf;
    rcap = kReadBufferSize;
    rbeg = rend = wlen = 0;
    writing = write_failed = false;
    write_error.clear();
  }
};

// Everything a busy connection needs; recycled per thread so that a busy
// connection does not allocate per request and an idle one holds none of it.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor) : context(executor), gate(executor) {}
  Request request;
  HeadInfo info;
  RequestContext context;
  asio::steady_timer gate;  // wakes writers waiting for the output
  Body body;
  Writer writer;
  std::string head;  // header block scratch
  ConnIo io;
};

class ExchangePool {
 public:
  static Exchange* Acquire(const asio::any_io_executor& executor) {
    auto& list = Free();
    if (!list.empty()) {
      Exchange* ex = list.back().release();
      list.pop_back();
      return ex;
    }
    return new Exchange(executor);
  }
  static void Release(Exchange* ex) {
    auto& list = Free();
    if (list.size() < kMaxCached) {
      list.emplace_back(ex);
    } else {
      delete ex;
    }
  }

 private:
  static constexpr std::size_t kMaxCached = 16;
  static std::vector<std::unique_ptr<Exchange>>& Free() {
    thread_local std::vector<std::unique_ptr<Exchange>> list;
    return list;
  }
};

// One client connection. While idle it holds only itself (the stream is
// stored with it, see ConnectionWith) and a pending small read; while busy it
// also holds an Exchange with the buffers and the request.
class Connection : public StreamEvents {
 public:
  Connection(ServerStream* stream, std::string peer, RequestHandler& handler,
             asio::io_context::executor_type executor)
      : stream_(stream), peer_(std::move(peer)), handler_(handler), executor_(std::move(executor)) {
    task_.Describe(&peer_);
  }
  // A connection destroyed with its io_context (pending operations dropped)
  // may be on another thread: its exchange is freed, not pooled.
  virtual ~Connection() { delete ex_; }

  // Waits, holding no buffers and no coroutine, for the next request.
  void Park();
  void OnParkRead(std::error_code ec, std::size_t n) override;
  void OnPeek(std::error_code ec, std::size_t n, unsigned generation) override;
  // Every pending operation, posted job and running task of the connection
  // holds a reference; the last one to go deletes the connection.
  void Retain() override { ++refs_; }
  void Release() override {
    if (--refs_ == 0)
      delete this;
  }

  // Input.
  std::string_view Buffered() const { return {io_->rbuf + io_->rbeg, io_->rend - io_->rbeg}; }
  void Consume(std::size_t n) { io_->rbeg += n; }
  // Reads more bytes into the read buffer.
  asio::awaitable<IoResult> Fill(std::size_t max = SIZE_MAX);
  // Reads straight into `buf` (the read buffer is empty).
  asio::awaitable<IoResult> ReadDirect(std::span<char> buf) { return stream_->ReadSome(buf); }

  // Output through the 4096-byte write buffer; larger writes are gathered
  // with the buffered bytes into one write.
  asio::awaitable<bool> Append(std::span<const std::string_view> pieces);
  asio::awaitable<bool> Append(std::string_view piece) {
    co_return co_await Append(std::span<const std::string_view>(&piece, 1));
  }
  // Copies `piece` into the write buffer when it fits and nobody is writing;
  // the common case, which needs no coroutine.
  bool TryAppend(std::string_view piece) {
    if (io_->writing || io_->write_failed || io_->wlen + piece.size() > kWriteBufferSize)
      return false;
    std::memcpy(io_->wbuf + io_->wlen, piece.data(), piece.size());
    io_->wlen += piece.size();
    return true;
  }
  asio::awaitable<bool> FlushOut();
  // Writes out the write buffer without waiting; false when that was not
  // possible (FlushOut then finishes the job and reports any failure).
  bool TryFlushOut();
  // Writes every byte of `bufs`: at once when the socket has room (no trip
  // through the event loop), waiting for the rest otherwise.
  asio::awaitable<std::error_code> WriteAll(std::span<asio::const_buffer> bufs);
  asio::awaitable<bool> SendFile(int fd, std::int64_t offset, std::int64_t length,
                                 std::int64_t& sent);
  bool write_failed() const { return io_->write_failed; }
  const std::string& write_error() const { return io_->write_error; }

  void StartWatch();
  void StopWatch();

  ServerStream& stream() { return *stream_; }
  const std::string& peer() const { return peer_; }
  bool handler_running() const { return handler_running_; }
  void MarkTakenOver() { taken_over_ = true; }
  Exchange* exchange() { return ex_; }

 private:
  enum class HeadOutcome { kRequest, kClosed, kRefused };
  // Serves requests while bytes keep coming; true when the connection goes
  // back to waiting, false when it is closed or taken over.
  asio::awaitable<bool> Active();
  // Where the search for the end of the head stands.
  struct HeadScan {
    std::size_t from = 0;
    int skipped = 0;  // stray line ends skipped after a POST
  };
  // Parses the head when all of it is buffered; nullopt when more bytes are
  // needed.
  std::optional<HeadOutcome> TryHead(HeadScan& scan, HeadError& error);
  // Reads until TryHead has an outcome (it has had none yet).
  asio::awaitable<HeadOutcome> ReadHead(HeadScan& scan, HeadError& error);
  asio::awaitable<bool> ServeOne();
  asio::awaitable<bool> CallHandler();
  asio::awaitable<void> ServeOptionsStar();
  asio::awaitable<void> Linger();
  asio::awaitable<void> LockOut();
  void UnlockOut();
  bool Failed(const std::error_code& ec);

  void AcquireExchange() {
    if (ex_ == nullptr) {
      ex_ = ExchangePool::Acquire(executor_);
      io_ = &ex_->io;
    }
  }
  void ReleaseExchange() {
    if (ex_ == nullptr)
      return;
    ex_->request.Clear();
    ex_->writer.Header().Clear();
    ex_->io.Reset();
    ExchangePool::Release(ex_);
    ex_ = nullptr;
    io_ = nullptr;
  }
  // Makes room for more input: moves unread bytes to the front, or grows the
  // buffer (only a head larger than 4096 bytes needs that).
  void MakeRoom(std::size_t max_size);

  ServerStream* stream_;
  std::string peer_;
  RequestHandler& handler_;
  asio::io_context::executor_type executor_;
  int refs_ = 0;

  Exchange* ex_ = nullptr;
  ConnIo* io_ = nullptr;  // &ex_->io
  bool last_was_post_ = false;
  bool taken_over_ = false;
  bool handler_running_ = false;
  bool watching_ = false;
  bool watch_armed_ = false;
  bool watch_wanted_ = false;
  unsigned watch_generation_ = 0;
  unsigned request_serial_ = 0;
  asio::cancellation_signal watch_signal_;
  // The first bytes of the next request land here while the connection is
  // idle: small requests fit, so they need no second read, while an idle
  // connection holds no 4096-byte buffer.
  char park_buf_[64];
  tasks::TaskScope task_{tasks::TaskKind::kConnection};
};

// A counted reference to a connection, held by handlers and posted jobs.
class ConnRef {
 public:
  explicit ConnRef(Connection* conn) : conn_(conn) { conn_->Retain(); }
  ConnRef(ConnRef&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  ~ConnRef() {
    if (conn_ != nullptr)
      conn_->Release();
  }

 private:
  Connection* conn_;
};

// A connection stored together with its stream, in one allocation.
template <class Stream>
class ConnectionWith final : private std::optional<Stream>, public Connection {
 public:
  template <class... Args>
  ConnectionWith(std::string peer, RequestHandler& handler,
                 asio::io_context::executor_type executor, Args&&... stream_args)
      : std::optional<Stream>(std::in_place, std::forward<Args>(stream_args)...),
        Connection(&**static_cast<std::optional<Stream>*>(this), std::move(peer), handler,
                   std::move(executor)) {}
};

// A connection over a stream allocated on its own (TLS, whose engine is
// large anyway).
class ConnectionOwning final : public Connection {
 public:
  ConnectionOwning(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                   asio::io_context::executor_type executor)
      : Connection(stream.get(), std::move(peer), handler, std::move(executor)),
        owned_(std::move(stream)) {}

 private:
  std::unique_ptr<ServerStream> owned_;
};

// ---------------------------------------------------------------------------
// Connection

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
  std::memcpy(bigger, io_->rbuf, io_->rend);
  if (io_->rbuf != io_->inline_rbuf)
    delete[] io_->rbuf;
  io_->rbuf = bigger;
  io_->rcap = cap;
}

asio::awaitable<IoResult> Connection::Fill(std::size_t max) {
  MakeRoom(std::max(io_->rcap, kHeadReadLimit));
  std::size_t room = std::min(io_->rcap - io_->rend, max);
  if (room == 0)
    co_return IoResult{asio::error::no_buffer_space, 0};
  IoResult r = co_await stream_->ReadSome(std::span<char>(io_->rbuf + io_->rend, room));
  io_->rend += r.n;
  co_return r;
}

// Waits until no other task is writing (rare: an interim answer racing the
// handler's own writes).
asio::awaitable<void> Connection::LockOut() {
  while (io_->writing) {
    ex_->gate.expires_at(asio::steady_timer::time_point::max());
    co_await ex_->gate.async_wait(kAsTuple);
  }
}

void Connection::UnlockOut() {
  io_->writing = false;
  if (watch_wanted_) {
    watch_wanted_ = false;
    StartWatch();
  }
  if (ex_ != nullptr)
    ex_->gate.cancel();
}

bool Connection::Failed(const std::error_code& ec) {
  if (!ec)
    return false;
  io_->write_failed = true;
  io_->write_error = ec.message();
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
  if (io_->wlen + total <= kWriteBufferSize) {
    for (std::string_view p : pieces) {
      std::memcpy(io_->wbuf + io_->wlen, p.data(), p.size());
      io_->wlen += p.size();
    }
  } else {
    // One gathered write: what is buffered, then the pieces.
    asio::const_buffer bufs[8];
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
  co_return ok && !io_->write_failed;
}

asio::awaitable<std::error_code> Connection::WriteAll(std::span<asio::const_buffer> bufs) {
  std::error_code ec;
  std::size_t done = stream_->TryWrite(bufs, ec);
  if (ec)
    co_return ec;
  std::size_t first = 0;
  while (first < bufs.size() && done >= bufs[first].size())
    done -= bufs[first++].size();
  if (first == bufs.size())
    co_return ec;
  bufs[first] += done;
  IoResult r = co_await stream_->Write(bufs.subspan(first));
  co_return r.ec;
}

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
  if (!co_await FlushOut())
    co_return false;
  if (io_->writing)
    co_await LockOut();
  io_->writing = true;
  int out = stream_->SendfileFd();
  off_t off = offset;
  bool ok = true;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, 1 << 30));
    ssize_t n = ::sendfile(out, fd, &off, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) {  // the file is shorter than expected
      ok = false;
      break;
    }
    if (errno == EINTR)
      continue;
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

void Connection::StartWatch() {
  if (watch_armed_ || watching_ || taken_over_ || !handler_running_)
    return;
  // The watch begins one turn of the event loop later: a handler that
  // answers without waiting for anything is done by then and needs none,
  // which spares most requests a system call.
  watch_armed_ = true;
  unsigned serial = request_serial_;
  asio::post(executor_, [this, ref = ConnRef(this), serial] {
    watch_armed_ = false;
    if (serial == request_serial_ && handler_running_ && !taken_over_ && !watching_) {
      if (io_ != nullptr && io_->writing) {
        // A write in flight reports a vanished client by itself; watch once
        // it is done, if the handler is still running then.
        watch_wanted_ = true;
      } else {
        watching_ = true;
        stream_->PeekWait(watch_signal_.slot(), this, ++watch_generation_);
      }
    }
  });
}

void Connection::StopWatch() {
  if (!watching_)
    return;
  watching_ = false;
  ++watch_generation_;
  watch_signal_.emit(asio::cancellation_type::terminal);
}

void Connection::OnPeek(std::error_code ec, std::size_t n, unsigned generation) {
  if (generation == watch_generation_) {
    watching_ = false;
    // A byte waiting is the client's next request, left for later; the end
    // of the stream or a failure means the client has gone.
    if ((ec || n == 0) && ex_ != nullptr)
      ex_->context.Cancel();
  }
}

std::optional<Connection::HeadOutcome> Connection::TryHead(HeadScan& scan, HeadError& error) {
  // After a POST, up to four stray CR or LF bytes before the next request
  // are tolerated.
  while (last_was_post_ && scan.skipped < 4 && io_->rbeg < io_->rend &&
         (io_->rbuf[io_->rbeg] == '\r' || io_->rbuf[io_->rbeg] == '\n')) {
    ++io_->rbeg;
    ++scan.skipped;
    scan.from = 0;
  }
  std::string_view data = Buffered();
  std::size_t end = FindHeadEnd(data, scan.from);
  if (end != std::string_view::npos) {
    error = ParseRequestHead(data.substr(0, end), ex_->request, ex_->info);
    io_->rbeg += end;
    return error == HeadError::kNone ? HeadOutcome::kRequest : HeadOutcome::kRefused;
  }
  if (data.size() >= kHeadReadLimit) {
    error = HeadError::kTooLarge;
    return HeadOutcome::kRefused;
  }
  return std::nullopt;
}

asio::awaitable<Connection::HeadOutcome> Connection::ReadHead(HeadScan& scan, HeadError& error) {
  for (;;) {
    std::size_t before = io_->rbeg;
    auto wait = task_.Wait("reading request head");
    IoResult r = co_await Fill(kHeadReadLimit - Buffered().size());
    scan.from -= std::min(scan.from, before - io_->rbeg);  // compaction moved the bytes
    if (r.ec || r.n == 0) {
      if (Buffered().empty())
        co_return HeadOutcome::kClosed;
      if (r.ec && r.ec != asio::error::eof)
        co_return HeadOutcome::kClosed;
      error = HeadError::kMalformed;  // cut short by the end of the connection
      co_return HeadOutcome::kRefused;
    }
    if (std::optional<HeadOutcome> outcome = TryHead(scan, error))
      co_return *outcome;
  }
}

asio::awaitable<void> Connection::Linger() {
  co_await FlushOut();
  stream_->ShutdownSend();
  asio::steady_timer timer(executor_, kLinger);
  co_await timer.async_wait(kAsTuple);
}

asio::awaitable<void> Connection::ServeOptionsStar() {
  Request& req = ex_->request;
  Writer& w = ex_->writer;
  w.Header().Set("Content-Length", "0");
  if (req.content_length != 0) {
    char sink[1024];
    std::int64_t total = 0;
    for (;;) {
      Result<std::size_t> n = co_await req.body->Read(std::span<char>(sink, sizeof sink));
      if (!n || *n == 0)
        break;
      total += static_cast<std::int64_t>(*n);
      if (total > kOptionsBodyLimit) {
        w.RequestTooLarge();
        break;
      }
    }
  }
}

asio::awaitable<bool> Connection::CallHandler() {
  Request& req = ex_->request;
  try {
    co_await handler_.Serve(req, ex_->writer);
    co_return true;
  } catch (const AbortResponseError&) {
  } catch (const std::exception& e) {
    Log("http: panic serving " + peer_ + ": " + e.what() + "\n" + TraceOf(e));
  } catch (...) {
    Log("http: panic serving " + peer_ + ": unknown failure\n");
  }
  co_return false;
}

asio::awaitable<bool> Connection::ServeOne() {
  ++request_serial_;
  Request& req = ex_->request;
  req.Clear();
  ex_->info = HeadInfo{};
  HeadError error = HeadError::kNone;
  // Usually the whole head has arrived already and is parsed without waiting.
  HeadScan scan;
  std::optional<HeadOutcome> ready = TryHead(scan, error);
  HeadOutcome outcome = ready ? *ready : co_await ReadHead(scan, error);
  if (outcome == HeadOutcome::kClosed)
    co_return false;
  if (outcome == HeadOutcome::kRefused) {
    std::string answer = EarlyAnswer(error);
    co_await Append(answer);
    if (error == HeadError::kTooLarge) {
      co_await Linger();
    } else {
      co_await FlushOut();
    }
    co_return false;
  }

  req.remote_addr = peer_;
  req.tls = stream_->tls_state();
  ex_->context.Reset();
  req.context = &ex_->context;
  req.body = &ex_->body;
  tasks::TaskScope exchange(tasks::TaskKind::kExchange);
  exchange.Describe(&req.method, &req.target);
  tasks::TraceSpan request_span("request", req.context, req.method, req.target);
  Body::Mode mode = Body::Mode::kNone;
  if (req.chunked) {
    mode = Body::Mode::kChunked;
  } else if (req.content_length > 0) {
    mode = Body::Mode::kFixed;
  } else if (ex_->info.read_until_close) {
    mode = Body::Mode::kUntilClose;
  }
  ex_->body.Start(this, ex_, mode, req.content_length, ex_->info.expect_continue);
  ex_->writer.Start(this, ex_);
  last_was_post_ = req.method == "POST";
  // A request framed both by length and by chunks may be an attempt to
  // smuggle a second request: answer it, then close.
  if (ex_->info.length_and_chunked)
    ex_->writer.CloseAfterReply();

  bool handler_ok = true;
  if (ex_->info.expect_other) {
    ex_->writer.Header().Set("Connection", "close");
    co_await ex_->writer.WriteStatus(417, std::source_location::current());
  } else if (req.method == "OPTIONS" && req.target == "*") {
    co_await ServeOptionsStar();
  } else {
    handler_running_ = true;
    if (ex_->body.done())
      StartWatch();
    auto in_handler = exchange.Wait("in handler");
    handler_ok = co_await CallHandler();
    handler_running_ = false;
  }
  StopWatch();
  ex_->context.Cancel();
  if (ex_->writer.taken_over())
    co_return false;
  if (!handler_ok) {
    // The answer is cut off: what reached the write buffer goes out, the
    // rest is dropped, and the connection closes.
    co_await FlushOut();
    co_return false;
  }
  bool reuse = co_await ex_->writer.Finish();
  if (!reuse) {
    if (ex_->writer.abandoned_body() || ex_->body.unfinished()) {
      co_await Linger();
    } else {
      co_await FlushOut();
    }
  }
  co_return reuse && !io_->write_failed;
}

void Connection::Park() {
  task_.Waiting("idle: waiting for the next request");
  ReleaseExchange();
  stream_->ParkRead(std::span<char>(park_buf_, sizeof park_buf_), this);
}

void Connection::OnParkRead(std::error_code ec, std::size_t n) {
  task_.Running();
  if (ec || n == 0) {
    stream_->Close();
    return;
  }
  AcquireExchange();
  std::memcpy(io_->rbuf, park_buf_, n);
  io_->rend = n;
  asio::co_spawn(executor_, Active(), [this, ref = ConnRef(this)](std::exception_ptr e, bool park) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        Log(std::string("http: connection task failed: ") + failure.what());
      } catch (...) {
        Log("http: connection task failed");
      }
      park = false;
    }
    if (park) {
      Park();
      return;
    }
    if (!taken_over_)
      stream_->Close();
    ReleaseExchange();
  });
}

asio::awaitable<bool> Connection::Active() {
  for (;;) {
    bool keep = co_await ServeOne();
    if (!keep || taken_over_)
      co_return false;
    if (io_->rbeg == io_->rend)
      co_return true;  // nothing pipelined: wait idle
  }
}

// ---------------------------------------------------------------------------
// Body

void Body::Finished() {
  done_ = true;
  conn_->StartWatch();
}

asio::awaitable<Result<std::size_t>> Body::Read(std::span<char> buf) {
  if (closed_)
    co_return Error("http: invalid Read on closed Body");
  if (done_ || buf.empty())
    co_return std::size_t{0};
  Writer& w = ex_->writer;
  if (expect_continue_ && !continue_sent_ && !w.continue_disabled() && !w.wrote_final() &&
      w.written() == 0 && !conn_->write_failed()) {
    continue_sent_ = true;
    co_await conn_->Append(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    co_await conn_->FlushOut();
  }
  co_return co_await ReadInternal(buf);
}

asio::awaitable<Result<std::size_t>> Body::ReadInternal(std::span<char> buf) {
  if (failed_)
    co_return Error("http: body read after a failure");
  for (;;) {
    switch (mode_) {
      case Mode::kNone:
        done_ = true;
        co_return std::size_t{0};
      case Mode::kFixed: {
        if (remaining_ == 0) {
          Finished();
          co_return std::size_t{0};
        }
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
        std::string_view have = conn_->Buffered();
        std::size_t n = 0;
        if (!have.empty()) {
          n = std::min(want, have.size());
          std::memcpy(buf.data(), have.data(), n);
          conn_->Consume(n);
        } else if (want >= kReadBufferSize) {
          IoResult r = co_await conn_->ReadDirect(buf.subspan(0, want));
          if (r.ec == asio::error::eof || (!r.ec && r.n == 0))
            co_return Fail("unexpected EOF");
          if (r.ec)
            co_return Fail(r.ec.message());
          n = r.n;
        } else {
          IoResult r = co_await conn_->Fill();
          if (r.ec == asio::error::eof || (!r.ec && r.n == 0))
            co_return Fail("unexpected EOF");
          if (r.ec)
            co_return Fail(r.ec.message());
          continue;
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0)
          Finished();
        co_return n;
      }
      case Mode::kChunked: {
        Result<ChunkedDecoder::Progress> p =
            chunked_.Advance(conn_->Buffered(), &ex_->request.trailer);
        if (!p)
          co_return Fail(p.error().text());
        conn_->Consume(p->consumed);
        if (chunked_.done()) {
          Finished();
          co_return std::size_t{0};
        }
        std::uint64_t pending = chunked_.data_pending();
        if (pending > 0) {
          std::string_view have = conn_->Buffered();
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pending, buf.size()));
          if (!have.empty()) {
            std::size_t n = std::min(want, have.size());
            std::memcpy(buf.data(), have.data(), n);
            conn_->Consume(n);
            chunked_.ConsumeData(n);
            co_return n;
          }
          if (want >= kReadBufferSize) {
            IoResult r = co_await conn_->ReadDirect(buf.subspan(0, want));
            if (r.ec == asio::error::eof || (!r.ec && r.n == 0))
              co_return Fail("unexpected EOF");
            if (r.ec)
              co_return Fail(r.ec.message());
            chunked_.ConsumeData(r.n);
            co_return r.n;
          }
        }
        IoResult r = co_await conn_->Fill();
        if (r.ec == asio::error::eof || (!r.ec && r.n == 0))
          co_return Fail("unexpected EOF");
        if (r.ec)
          co_return Fail(r.ec.message());
        continue;
      }
      case Mode::kUntilClose: {
        std::string_view have = conn_->Buffered();
        if (!have.empty()) {
          std::size_t n = std::min(buf.size(), have.size());
          std::memcpy(buf.data(), have.data(), n);
          conn_->Consume(n);
          co_return n;
        }
        IoResult r = co_await conn_->ReadDirect(buf);
        if (r.ec == asio::error::eof || (!r.ec && r.n == 0)) {
          Finished();
          co_return std::size_t{0};
        }
        if (r.ec)
          co_return Fail(r.ec.message());
        co_return r.n;
      }
    }
  }
}

asio::awaitable<Result<bool>> Body::Discard(std::int64_t limit) {
  char sink[kReadBufferSize];
  std::int64_t dropped = 0;
  while (dropped < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - dropped, sizeof sink));
    Result<std::size_t> n = co_await ReadInternal(std::span<char>(sink, want));
    if (!n)
      co_return n.error();
    if (*n == 0)
      co_return true;
    dropped += static_cast<std::int64_t>(*n);
  }
  co_return done_;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::Start(Connection* conn, Exchange* ex) {
  conn_ = conn;
  ex_ = ex;
  header_.Clear();
  snapshot_.Clear();
  snapshot_taken_ = false;
  status_ = 0;
  wrote_final_ = header_sent_ = chunking_ = handler_done_ = false;
  close_after_reply_ = abandoned_ = taken_over_ = continue_disabled_ = false;
  is_head_ = ex->request.method == "HEAD";
  declared_ = -1;
  written_ = 0;
  trailer_names_.clear();
  resp_len_ = 0;
}

RequestContext& Writer::Context() {
  return ex_->context;
}

Result<std::size_t> Writer::WriteFailure() const {
  return Error(conn_->write_error().empty() ? std::string("write failed") : conn_->write_error());
}

asio::awaitable<void> Writer::WriteStatus(int code, std::source_location where) {
  if (taken_over_) {
    Log("http: WriteStatus on a taken-over connection from " + Where(where));
    co_return;
  }
  if (code < 100 || code > 999)
    throw HandlerFailure("invalid WriteStatus code " + std::to_string(code));
  if (wrote_final_) {
    Log("http: superfluous WriteStatus call from " + Where(where));
    co_return;
  }
  const Request& req = ex_->request;
  if (code >= 100 && code <= 199 && code != 101) {
    // Interim answers go out at once, with the fields the map holds now.
    if (code == 100)
      continue_disabled_ = true;
    std::string& head = ex_->head;
    head.clear();
    AppendStatusLine(head, req.ProtoAtLeast(1, 1), code);
    AppendSortedFields(head, header_, [](std::string_view name) {
      return name == "Content-Length" || name == "Transfer-Encoding";
    });
    head.append("\r\n"sv);
    if (co_await conn_->Append(std::string_view(head)))
      co_await conn_->FlushOut();
    co_return;
  }
  wrote_final_ = true;
  status_ = code;
  if (const HeaderMap::Field* cl = header_.Find("Content-Length");
      cl != nullptr && !cl->value.empty()) {
    std::optional<std::int64_t> n = ParseDecimalInt64(TrimOws(cl->value));
    if (n) {
      declared_ = *n;
    } else {
      Log("http: invalid Content-Length of " + Quote(cl->value));
      header_.Del("Content-Length");
    }
  }
  // The fields sent are those of this moment: copied only if the handler
  // changes the map before the head goes out.
  snapshot_taken_ = false;
  header_.OnNextChange(&Writer::TakeSnapshot, this);
  header_.ForEachValue("Trailer", [&](std::string_view v) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view name = TrimOws(v.substr(0, comma));
      if (!name.empty())
        trailer_names_.push_back(CanonicalHeaderKey(name));
      if (comma == std::string_view::npos)
        break;
      v.remove_prefix(comma + 1);
    }
  });
}

asio::awaitable<Result<std::size_t>> Writer::WriteBody(std::span<const char> bytes,
                                                       std::source_location where) {
  if (taken_over_) {
    Log("http: WriteBody on a taken-over connection from " + Where(where));
    co_return Error("http: connection has been hijacked");
  }
  if (!wrote_final_)
    co_await WriteStatus(200, where);
  if (!BodyAllowedForStatus(status_)) {
    co_return Error("http: request method or response status code does not allow body");
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ != -1 && written_ > declared_) {
    co_return Error("http: wrote more than the declared Content-Length");
  }
  if (conn_->write_failed())
    co_return WriteFailure();
  // The 2048-byte response buffer: a write that does not fit goes out in
  // pieces of the buffer's size, or whole when the buffer is empty.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > kResponseBufferSize - resp_len_) {
    if (resp_len_ == 0) {
      if (!co_await Frame(std::string_view(p, left)))
        co_return WriteFailure();
      co_return bytes.size();
    }
    std::size_t take = kResponseBufferSize - resp_len_;
    std::memcpy(resp_buf_ + resp_len_, p, take);
    resp_len_ += take;
    p += take;
    left -= take;
    std::size_t n = resp_len_;
    resp_len_ = 0;
    if (!co_await Frame(std::string_view(resp_buf_, n)))
      co_return WriteFailure();
  }
  std::memcpy(resp_buf_ + resp_len_, p, left);
  resp_len_ += left;
  co_return bytes.size();
}

asio::awaitable<Result<std::int64_t>> Writer::WriteFileRange(int fd, std::int64_t offset,
                                                             std::int64_t length) {
  // A small body goes out with the head in one write; copying it costs less
  // than a second system call and a second TCP segment.
  if (length <= static_cast<std::int64_t>(kSmallFileBody)) {
    thread_local char small[kSmallFileBody];
    std::int64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, small + done, static_cast<std::size_t>(length - done), offset + done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        co_return Error(std::string("read: ") + std::strerror(errno));
      if (n == 0)
        co_return Error("unexpected EOF");
      done += n;
    }
    Result<std::size_t> w =
        co_await WriteBody(std::span<const char>(small, static_cast<std::size_t>(length)),
                           std::source_location::current());
    if (!w)
      co_return w.error();
    co_return length;
  }
  // Straight from the file to the socket when the body has a known length
  // and no framing of its own.
  if (!taken_over_ && wrote_final_ && BodyAllowedForStatus(status_) && declared_ >= 0 &&
      conn_->stream().SendfileFd() >= 0) {
    if (resp_len_ > 0) {
      std::size_t n = resp_len_;
      resp_len_ = 0;
      if (!co_await Frame(std::string_view(resp_buf_, n)))
        co_return WriteFailure().error();
    }
    if (!header_sent_ && !co_await WriteHeaderBlock({}))
      co_return WriteFailure().error();
    if (!chunking_) {
      if (written_ + length > declared_) {
        co_return Error("http: wrote more than the declared Content-Length");
      }
      if (is_head_) {
        written_ += length;
        co_return length;
      }
      std::int64_t sent = 0;
      bool ok = co_await conn_->SendFile(fd, offset, length, sent);
      written_ += sent;
      if (!ok) {
        if (conn_->write_failed())
          co_return WriteFailure().error();
        co_return Error("unexpected EOF");
      }
      co_return sent;
    }
  }
  co_return co_await ResponseWriter::WriteFileRange(fd, offset, length);
}

asio::awaitable<bool> Writer::Frame(std::string_view bytes) {
  if (!header_sent_) {
    HeadStep step = BeginHead(bytes);
    if (step != HeadStep::kWritten && !co_await FinishHead(step, bytes))
      co_return false;
  }
  if (is_head_ || bytes.empty())
    co_return !conn_->write_failed();
  if (!chunking_) {
    if (conn_->TryAppend(bytes))
      co_return true;
    co_return co_await conn_->Append(bytes);
  }
  char prefix[20];
  std::string size;
  AppendHexLower(size, bytes.size());
  std::memcpy(prefix, size.data(), size.size());
  std::memcpy(prefix + size.size(), "\r\n", 2);
  std::string_view pieces[3] = {std::string_view(prefix, size.size() + 2), bytes, "\r\n"};
  co_return co_await conn_->Append(std::span<const std::string_view>(pieces, 3));
}

asio::awaitable<bool> Writer::DropUnreadBody() {
  Body& body = ex_->body;
  const Request& req = ex_->request;
  if (req.content_length == 0 || close_after_reply_ || body.done())
    co_return false;
  bool too_big = false;
  if (body.expects_continue() && !body.continue_sent()) {
    co_return false;  // the client has not sent it; closing is decided elsewhere
  } else if (body.closed_early() || body.failed()) {
    close_after_reply_ = true;
  } else if (body.remaining_declared() >= kMaxPostHandlerRead) {
    too_big = true;
  } else {
    Result<bool> reached_end = co_await body.Discard(kMaxPostHandlerRead + 1);
    if (!reached_end) {
      close_after_reply_ = true;
    } else if (!*reached_end) {
      too_big = true;
    }
  }
  if (too_big) {
    close_after_reply_ = true;
    abandoned_ = true;
  }
  co_return too_big;
}

Writer::HeadStep Writer::BeginHead(std::string_view first_bytes) {
  header_sent_ = true;
  const Request& req = ex_->request;
  // The fields as they were when the status was written; left unchanged:
  // fields this function drops are skipped when the block is written.
  HeadPlan& plan = plan_;
  plan = HeadPlan{};
  const HeaderMap& h = snapshot_taken_ ? snapshot_ : header_;
  if (!snapshot_taken_)
    header_.OnNextChange(nullptr, nullptr);  // later changes only matter for trailers
  const bool http11 = req.ProtoAtLeast(1, 1);
  const bool body_allowed = BodyAllowedForStatus(status_);

  // One pass over the handler's fields for everything the framing needs.
  // Names are stored canonical, so exact comparison finds them.
  bool& has_te = plan.has_te;
  bool& has_cl = plan.has_cl;
  bool has_conn = false;
  bool has_trailers = !trailer_names_.empty();
  std::string_view& te = plan.te;
  std::string_view& conn = plan.conn;
  for (const HeaderMap::Field& f : h.fields()) {
    std::string_view n = f.name;
    if (n == "Transfer-Encoding") {
      if (!has_te)
        te = f.value;
      has_te = true;
    } else if (n == "Content-Length") {
      has_cl = true;
    } else if (n == "Content-Type") {
      plan.has_ct = true;
    } else if (n == "Content-Encoding") {
      if (plan.content_encoding.empty())
        plan.content_encoding = f.value;
    } else if (n == "Connection") {
      if (!has_conn)
        conn = f.value;
      has_conn = true;
    } else if (n == "Upgrade") {
      if (plan.upgrade.empty())
        plan.upgrade = f.value;
    } else if (n == "Date") {
      plan.has_date = true;
    } else if (n.starts_with("Trailer:")) {
      has_trailers = true;
    }
  }
  // An exact length when the whole body is at hand.
  if (handler_done_ && !has_trailers && !has_te && !has_cl && body_allowed &&
      (!is_head_ || !first_bytes.empty())) {
    declared_ = static_cast<std::int64_t>(first_bytes.size());
    plan.auto_length = true;
  }

  // Keep-alive for HTTP/1.0 clients that ask for it, when the length is known.
  bool& keep_alive_10 = plan.keep_alive_10;
  if (!http11) {
    bool wants = false;
    req.header.ForEachValue(
        "Connection", [&](std::string_view v) { wants = wants || HasToken(v, "keep-alive"); });
    bool known_length = is_head_ || declared_ != -1 || !body_allowed;
    if (wants && known_length) {
      keep_alive_10 = !has_conn;
    } else {
      close_after_reply_ = true;
    }
  }
  if (req.close || conn == "close")
    close_after_reply_ = true;
  if (ex_->body.expects_continue() && !ex_->body.done())
    close_after_reply_ = true;
  plan.snapshot = &h;
  if (req.content_length != 0 && !close_after_reply_ && !ex_->body.done())
    return HeadStep::kNeedsBodyDrop;
  return BuildHead(first_bytes, false) ? HeadStep::kWritten : HeadStep::kNeedsAppend;
}

bool Writer::BuildHead(std::string_view first_bytes, bool body_too_big) {
  HeadPlan& plan = plan_;
  const HeaderMap& h = *plan.snapshot;
  const bool http11 = ex_->request.ProtoAtLeast(1, 1);
  const bool body_allowed = BodyAllowedForStatus(status_);
  bool has_te = plan.has_te, has_cl = plan.has_cl;
  std::string_view te = plan.te, conn = plan.conn;
  bool keep_alive_10 = plan.keep_alive_10;
  bool drop_ct = false, drop_cl = false, drop_te = false, drop_conn = false;

  // The server's own fields.
  bool auto_length = plan.auto_length;
  std::string_view content_type;
  std::string_view connection;

  if (body_allowed) {
    if (!plan.has_ct && plan.content_encoding.empty() && !has_te && !first_bytes.empty())
      content_type = SniffMediaType(first_bytes);
  } else {
    drop_ct = status_ == 304;
    drop_cl = drop_te = true;
    has_te = has_cl = false;
    auto_length = false;
  }

  bool has_length = declared_ != -1 && (has_cl || auto_length);
  if (has_length && has_te && te != "identity") {
    Log("http: response has both Transfer-Encoding " + Quote(te) + " and Content-Length " +
        std::to_string(declared_) + "; the length is dropped");
    drop_cl = true;
    auto_length = false;
    has_length = false;
  }

  bool te_chunked = false;
  if (is_head_ || !body_allowed) {
    // No framing at all.
  } else if (has_length) {
    // A plain body of known length.
  } else if (has_te && te == "identity") {
    close_after_reply_ = true;
    drop_te = true;
  } else if (http11) {
    if (has_te && te == "chunked")
      drop_te = true;
    chunking_ = true;
    te_chunked = true;
    drop_cl = true;
  } else {
    close_after_reply_ = true;
    drop_te = true;
  }

  if (close_after_reply_)
    keep_alive_10 = false;
  if (keep_alive_10)
    connection = "keep-alive";
  if (body_too_big) {
    drop_conn = true;
    conn = {};
    connection = "close";
  }
  if (close_after_reply_ && !HasToken(conn, "close")) {
    bool keep_own = status_ == 101 && HasToken(conn, "upgrade") && !plan.upgrade.empty();
    if (!keep_own) {
      drop_conn = true;
      if (http11)
        connection = "close";
    }
  }

  std::string& head = ex_->head;
  head.clear();
  AppendStatusLine(head, http11, status_);
  AppendSortedFields(head, h, [&](std::string_view n) {
    return (drop_cl && n == "Content-Length") || (drop_te && n == "Transfer-Encoding") ||
           (drop_conn && n == "Connection") || (drop_ct && n == "Content-Type");
  });
  if (!plan.has_date) {
    head.append("Date: "sv);
    head.append(CurrentHttpDate());
    head.append("\r\n"sv);
  }
  if (auto_length) {
    head.append("Content-Length: "sv);
    AppendDecimal(head, declared_);
    head.append("\r\n"sv);
  }
  if (!content_type.empty()) {
    head.append("Content-Type: "sv);
    head.append(content_type);
    head.append("\r\n"sv);
  }
  if (!connection.empty()) {
    head.append("Connection: "sv);
    head.append(connection);
    head.append("\r\n"sv);
  }
  if (te_chunked)
    head.append("Transfer-Encoding: chunked\r\n"sv);
  head.append("\r\n"sv);
  return conn_->TryAppend(head);
}

asio::awaitable<bool> Writer::FinishHead(HeadStep step, std::string_view first_bytes) {
  if (step == HeadStep::kNeedsBodyDrop) {
    bool body_too_big = co_await DropUnreadBody();
    if (BuildHead(first_bytes, body_too_big))
      co_return !conn_->write_failed();
  }
  if (step == HeadStep::kWritten)
    co_return !conn_->write_failed();
  co_return co_await conn_->Append(std::string_view(ex_->head));
}

asio::awaitable<bool> Writer::WriteHeaderBlock(std::string_view first_bytes) {
  HeadStep step = BeginHead(first_bytes);
  if (step == HeadStep::kWritten)
    co_return !conn_->write_failed();
  co_return co_await FinishHead(step, first_bytes);
}

asio::awaitable<Result<void>> Writer::Flush() {
  if (taken_over_)
    co_return Error("http: connection has been hijacked");
  if (!wrote_final_)
    co_await WriteStatus(200, std::source_location::current());
  bool ok = true;
  if (resp_len_ > 0) {
    std::size_t n = resp_len_;
    resp_len_ = 0;
    ok = co_await Frame(std::string_view(resp_buf_, n));
  } else if (!header_sent_) {
    ok = co_await WriteHeaderBlock({});
  }
  if (ok)
    ok = co_await conn_->FlushOut();
  if (!ok)
    co_return WriteFailure().error();
  co_return Result<void>();
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Writer::TakeOverConnection() {
  if (taken_over_)
    co_return Error("http: connection has been hijacked");
  if (wrote_final_) {
    // The head goes out; body bytes still in the response buffer are dropped.
    resp_len_ = 0;
    if (!header_sent_)
      co_await WriteHeaderBlock({});
  }
  co_await conn_->FlushOut();
  conn_->StopWatch();
  taken_over_ = true;
  conn_->MarkTakenOver();
  std::string buffered(conn_->Buffered());
  conn_->Consume(buffered.size());
  co_return conn_->stream().TakeOver(std::move(buffered));
}

asio::awaitable<bool> Writer::Finish() {
  if (!wrote_final_)
    co_await WriteStatus(200, std::source_location::current());
  handler_done_ = true;
  bool ok = true;
  if (resp_len_ > 0) {
    std::size_t n = resp_len_;
    resp_len_ = 0;
    ok = co_await Frame(std::string_view(resp_buf_, n));
  } else if (!header_sent_) {
    ok = co_await WriteHeaderBlock({});
  }
  if (ok && chunking_) {
    // The last chunk, then the trailers: the declared names with their final
    // values, and fields set under a "Trailer:" prefix.
    std::string& tail = ex_->head;
    tail.assign("0\r\n");
    HeaderMap trailers;
    for (const std::string& name : trailer_names_) {
      header_.ForEachValue(name, [&](std::string_view v) { trailers.AddCanonical(name, v); });
    }
    for (const HeaderMap::Field& f : header_.fields()) {
      if (f.name.size() > 8 && f.name.starts_with("Trailer:")) {
        trailers.Add(f.name.substr(8), f.value);
      }
    }
    AppendSortedFields(tail, trailers, [](std::string_view) { return false; });
    tail.append("\r\n"sv);
    if (!conn_->TryAppend(tail))
      ok = co_await conn_->Append(std::string_view(tail));
  }
  if (ok && !conn_->TryFlushOut())
    ok = co_await conn_->FlushOut();
  conn_->StopWatch();

  // Close the request body: what is left of it is read and dropped within a
  // limit, so that the connection can carry the next request.
  Body& body = ex_->body;
  if (!body.done() && !body.failed() && !close_after_reply_) {
    if (body.remaining_declared() > kMaxPostHandlerRead) {
      abandoned_ = true;
    } else if (!(body.expects_continue() && !body.continue_sent())) {
      Result<bool> reached_end = co_await body.Discard(kMaxPostHandlerRead);
      if (!reached_end || !*reached_end)
        abandoned_ = true;
    } else {
      abandoned_ = true;
    }
  }
  bool reuse = ok && !close_after_reply_ && !abandoned_ && !body.failed() && !conn_->write_failed();
  if (reuse && !is_head_ && declared_ != -1 && BodyAllowedForStatus(status_) &&
      written_ != declared_) {
    reuse = false;
  }
  co_return reuse;
}

}  // namespace

void StartHttp1(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  auto* conn =
      new ConnectionWith<PlainStream>(std::move(peer), handler, executor, std::move(socket));
  conn->Park();
}

void StartHttp1(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  auto* conn = new ConnectionOwning(std::move(stream), std::move(peer), handler, executor);
  conn->Park();
}

}  // namespace ostrel
