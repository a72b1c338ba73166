#include "server/http1_connection.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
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
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "base/thread_spares.h"
#include "http/chunked.h"
#include "http/header_name_set.h"
#include "http/http1_head.h"
#include "http/http1_parse.h"
#include "net/event.h"
#include "net/memory_trim.h"
#include "net/read_sequence.h"
#include "net/spawn_inline.h"
#include "server/response_core.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How much of an unread request body the server reads and drops after the
// handler, to keep the connection usable.
constexpr std::int64_t kMaxPostHandlerRead = 256 << 10;
// The unread body is dropped at two moments, with limits one byte apart:
// before the head (so that "Connection: close" can still be added) a body of
// exactly kMaxPostHandlerRead bytes left counts as too big, and one byte
// more is read to tell whether the end lies within the limit; after the
// answer, when only the connection's reuse is at stake, a body of up to
// kMaxPostHandlerRead bytes is still read to its end.
constexpr std::int64_t kDropBeforeHead = kMaxPostHandlerRead + 1;
constexpr std::int64_t kDropAfterAnswer = kMaxPostHandlerRead;
constexpr std::size_t kResponseBufferSize = 2048;
constexpr std::size_t kWriteBufferSize = 4096;
// File bodies up to this size are copied rather than sent with sendfile(2).
constexpr std::size_t kSmallFileBody = 16 * 1024;
constexpr std::int64_t kOptionsBodyLimit = 4096;
constexpr auto kLinger = std::chrono::milliseconds(500);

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
  // The server's own "100 Continue" went out (the handler may have relayed
  // one instead: Writer::continue_sent()).
  bool continue_sent() const { return continue_sent_; }
  bool unfinished() const { return !done_; }
  // Bytes of a declared length still unread, or -1 without a declared length.
  std::int64_t remaining_declared() const { return mode_ == Mode::kFixed ? remaining_ : -1; }

  // Reads and drops up to `limit` bytes. Returns true when the end of the
  // body was reached, false when `limit` bytes did not reach it.
  asio::awaitable<Result<bool>> Discard(std::int64_t limit);

 private:
  asio::awaitable<Result<std::size_t>> ReadInternal(std::span<char> buf);
  Result<std::size_t> Fail(Error error) {
    failed_ = true;
    return error;
  }
  // A read that brought nothing before the body's end: the client's
  // connection ended or failed while the handler runs.
  Result<std::size_t> ShortRead(const IoResult& r);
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

// HTTP/1 framing of the core's decisions: the status line and the server's
// fields, chunking, keep-alive, the unread body dropped before the head,
// sendfile(2), take-over.
class Http1Framer final : public ResponseFramer {
 public:
  void Start(Connection* conn, Exchange* ex);

  // After the answer went out (or failed): what the handler left of the
  // request body is read and dropped within a limit. Returns whether the
  // connection may carry another request.
  asio::awaitable<bool> Finish(const ResponseOutcome& outcome);

  bool abandoned_body() const { return abandoned_; }
  // The request body went over a limit: close after the reply.
  void RequestTooLarge() {
    close_after_reply_ = true;
    abandoned_ = true;
  }
  void CloseAfterReply() { close_after_reply_ = true; }

  asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) override;
  bool TrySendHead(const ResponseHead& head, std::string_view first) override;
  asio::awaitable<bool> FinishHead(std::string_view first) override;
  bool TrySendBody(std::string_view bytes) override;
  asio::awaitable<bool> SendBody(std::string_view bytes) override;
  asio::awaitable<bool> Push() override;
  asio::awaitable<bool> End(const HeaderMap& trailers) override;
  bool failed() const override;
  Error Failure() const override;
  std::span<char> SmallFileBuffer() override;
  bool SendsFiles(std::int64_t declared) const override;
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t length) override;
  bool SupportsTakeOver() const override { return true; }
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() override;

 private:
  // Builds the head in ex_->head and buffers it; true when it was buffered.
  bool BuildHead(bool body_too_big);
  // Reads and drops what the handler left of the request body; true when the
  // rest was too big and the answer must say "Connection: close".
  asio::awaitable<bool> DropUnreadBody();

  Connection* conn_ = nullptr;
  Exchange* ex_ = nullptr;
  bool chunking_ = false;
  bool close_after_reply_ = false;
  bool abandoned_ = false;
  bool keep_alive_10_ = false;
  // What TrySendHead left for FinishHead.
  enum class HeadStep { kNeedsAppend, kNeedsBodyDrop };
  HeadStep head_step_ = HeadStep::kNeedsAppend;
  ResponseHead head_;
};

// The connection's buffers while it is busy: the read buffer (grown only for
// a head larger than 4096 bytes) and the write buffer.
struct ConnIo {
  char* rbuf = inline_rbuf;
  std::size_t rcap = kReadBufferSize, rbeg = 0, rend = 0;
  std::size_t wlen = 0;
  bool writing = false;
  bool write_failed = false;
  std::error_code write_error;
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

// A parked read's bytes go straight into a fresh exchange's read buffer.
static_assert(kReadBufferSize >= kParkReadBytes);

// Everything a busy connection needs; recycled per thread so that a busy
// connection does not allocate per request and an idle one holds none of it.
struct Exchange {
  Request request;
  HeadInfo info;
  RequestContext context;
  Http1Framer framer;
  char response_buffer[kResponseBufferSize];
  ResponseCore writer{std::span<char>(response_buffer, kResponseBufferSize), framer};
  // Wakes a task waiting for the output lock, and the one waiting for the
  // watch's read to complete; each checks its own condition again.
  Event output_free;
  Event watch_done;
  Body body;
  std::string head;  // header block scratch
  ConnIo io;
  // Small file bodies are read here so that they go out with the head in one
  // write. The exchange owns it: a write that waits for the socket keeps
  // pointing into it while other connections of the shard run.
  std::unique_ptr<char[]> file_buf;
  char* FileBuffer() {
    if (!file_buf)
      file_buf.reset(new char[kSmallFileBody]);
    return file_buf.get();
  }
  // Bytes held beyond the fixed parts, grown by an unusually large request
  // or answer.
  std::size_t grown_bytes() const {
    return request.capacity_bytes() + writer.capacity_bytes() + head.capacity();
  }
};

class ExchangePool {
 public:
  static Exchange* Acquire() {
    std::unique_ptr<Exchange> ex;
    if (!Spares::Take(ex))
      ex = std::make_unique<Exchange>();
    return ex.release();
  }
  static void Release(Exchange* ex, const asio::any_io_executor& executor) {
    std::unique_ptr<Exchange> owned(ex);
    // One unusually large request must not keep its memory for good: such
    // an exchange is freed rather than kept for the next one.
    std::size_t grown = ex->grown_bytes();
    if (grown > kMaxGrownBytes) {
      owned.reset();
      NoteLargeFree(executor, grown);
      return;
    }
    Spares::Give(std::move(owned));
  }

 private:
  static constexpr std::size_t kMaxGrownBytes = 32 * 1024;
  using Spares = ThreadSpares<std::unique_ptr<Exchange>, 16>;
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
  char* ParkBuffer(std::size_t n) override;
  void OnParkRead(std::error_code ec, std::size_t n) override;
  void OnWatchRead(std::error_code ec, std::size_t n, unsigned generation) override;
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
  std::error_code write_error() const { return io_->write_error; }

  // The watch for the client going away while a handler runs: a read of
  // whatever the client sends next into the read buffer (bytes of its next
  // request are kept there), which notices the end of the stream or a
  // failure and cancels the request's context.
  void StartWatch();
  // Starts the watch for request `serial` if its handler still runs.
  void WatchIfStillBusy(unsigned serial);
  // Stops the watch and waits until its read has completed, so that no read
  // into the read buffer is pending and the bytes it took are in place.
  asio::awaitable<void> JoinWatch();

  ServerStream& stream() { return *stream_; }
  const std::string& peer() const { return peer_; }
  void MarkTakenOver() { taken_over_ = true; }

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
  void ArmWatch();
  void StopWatch();

  void AcquireExchange() {
    if (ex_ == nullptr) {
      ex_ = ExchangePool::Acquire();
      io_ = &ex_->io;
    }
  }
  void ReleaseExchange() {
    if (ex_ == nullptr)
      return;
    if (watching_) {
      // The watch's read still points into the exchange: it is released
      // when that read completes.
      StopWatch();
      release_after_watch_ = true;
      return;
    }
    if (ex_->io.rcap > kReadBufferSize)
      NoteLargeFree(executor_, ex_->io.rcap);
    ex_->request.Clear();
    ex_->writer.Header().Clear();
    ex_->io.Reset();
    ExchangePool::Release(ex_, executor_);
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

  Exchange* ex_ = nullptr;
  ConnIo* io_ = nullptr;  // &ex_->io
  bool last_was_post_ = false;
  bool taken_over_ = false;
  bool handler_running_ = false;
  bool watching_ = false;
  bool watch_armed_ = false;
  bool watch_wanted_ = false;
  // The task is running inside OnParkRead and has not waited yet; a watch
  // asked for meanwhile is deferred to the task's first wait.
  bool starting_ = false;
  bool watch_deferred_ = false;
  bool release_after_watch_ = false;
  bool client_gone_ = false;
  unsigned watch_generation_ = 0;
  unsigned request_serial_ = 0;
  // Next to the other 4-byte members: an idle connection's allocation stays
  // in malloc's 320-byte class.
  int refs_ = 0;
  asio::cancellation_signal watch_signal_;
  tasks::TaskScope task_{tasks::TaskKind::kConnection};
};

// The stream of a ConnectionWith: a base class, so that it is built before
// the connection that points to it and destroyed after.
template <class Stream>
struct StreamHolder {
  template <class... Args>
  explicit StreamHolder(Args&&... args) : held_stream(std::forward<Args>(args)...) {}
  Stream held_stream;
};

// A connection stored together with its stream, in one allocation.
template <class Stream>
class ConnectionWith final : private StreamHolder<Stream>, public Connection {
 public:
  template <class... Args>
  ConnectionWith(std::string peer, RequestHandler& handler,
                 asio::io_context::executor_type executor, Args&&... stream_args)
      : StreamHolder<Stream>(std::forward<Args>(stream_args)...),
        Connection(&this->held_stream, std::move(peer), handler, std::move(executor)) {}
};

// An idle plain connection is this one allocation (and Asio's state for its
// descriptor): 312 bytes keep it in malloc's 320-byte class. A member added
// here should fit in padding or pay for itself.
static_assert(sizeof(ConnectionWith<PlainStream>) <= 312);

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
  while (io_->writing)
    co_await ex_->output_free.Wait();
}

void Connection::UnlockOut() {
  io_->writing = false;
  if (watch_wanted_) {
    watch_wanted_ = false;
    StartWatch();
  }
  if (ex_ != nullptr)
    ex_->output_free.Set();
}

bool Connection::Failed(const std::error_code& ec) {
  if (!ec)
    return false;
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
  if (starting_) {
    // OnParkRead starts the watch when the task first waits, and needs no
    // posted job for it.
    watch_deferred_ = true;
    return;
  }
  unsigned serial = request_serial_;
  asio::post(executor_, [this, ref = Ref<Connection>(this), serial] { WatchIfStillBusy(serial); });
}

void Connection::WatchIfStillBusy(unsigned serial) {
  watch_armed_ = false;
  if (serial == request_serial_ && handler_running_ && !taken_over_ && !watching_) {
    if (io_ != nullptr && io_->writing) {
      // A write in flight reports a vanished client by itself; watch once
      // it is done, if the handler is still running then.
      watch_wanted_ = true;
    } else {
      ArmWatch();
    }
  }
}

void Connection::ArmWatch() {
  // Bytes of the next request are kept up to the head limit; past it the
  // client's going away is noticed at the next read.
  if (Buffered().size() >= kHeadReadLimit)
    return;
  MakeRoom(kHeadReadLimit);
  std::size_t room = std::min(io_->rcap - io_->rend, kHeadReadLimit - Buffered().size());
  if (room == 0)
    return;
  watching_ = true;
  stream_->WatchRead(std::span<char>(io_->rbuf + io_->rend, room), watch_signal_.slot(), this,
                     ++watch_generation_);
}

void Connection::StopWatch() {
  if (!watching_)
    return;
  ++watch_generation_;
  watch_signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::JoinWatch() {
  StopWatch();
  while (watching_)
    co_await ex_->watch_done.Wait();
}

void Connection::OnWatchRead(std::error_code ec, std::size_t n, unsigned generation) {
  watching_ = false;
  // The read's cancellation handler would otherwise stay allocated for as
  // long as the connection lives, idle or not.
  watch_signal_.slot().clear();
  // Bytes that arrived are the client's next request, also when the watch
  // was stopped meanwhile: they came before anything read after.
  io_->rend += n;
  if (release_after_watch_) {
    release_after_watch_ = false;
    ReleaseExchange();
    return;
  }
  if (generation == watch_generation_) {
    if (ec || n == 0) {
      // The end of the stream or a failure: the client has gone, and
      // requests it left behind are not served.
      client_gone_ = true;
      ex_->context.Cancel();
    } else if (handler_running_ && !taken_over_) {
      ArmWatch();
    }
  }
  ex_->watch_done.Set();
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
  ResponseCore& w = ex_->writer;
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
        ex_->framer.RequestTooLarge();
        if (!w.wrote_final())
          w.Header().Set("Connection", "close");
        break;
      }
    }
  }
}

asio::awaitable<bool> Connection::CallHandler() {
  // Hands back ServeRequest's own coroutine rather than wrapping it in one
  // more frame.
  return ServeRequest(handler_, ex_->request, ex_->writer, peer_);
}

asio::awaitable<bool> Connection::ServeOne() {
  ++request_serial_;
  if (watch_deferred_) {
    // The last request ended before the task waited: it needs no watch.
    watch_deferred_ = false;
    watch_armed_ = false;
  }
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
  req.read_sequence = CurrentReadSequence();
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
  ex_->framer.Start(this, ex_);
  ex_->writer.Start(req.method == "HEAD"sv, &ex_->context);
  last_was_post_ = req.method == "POST"sv;
  // A request framed both by length and by chunks may be an attempt to
  // smuggle a second request: answer it, then close.
  if (ex_->info.length_and_chunked)
    ex_->framer.CloseAfterReply();

  bool handler_ok = true;
  if (ex_->info.expect_other) {
    ex_->writer.Header().Set("Connection", "close");
    co_await ex_->writer.WriteStatus(417, std::source_location::current());
  } else if (req.method == "OPTIONS"sv && req.target == "*"sv) {
    co_await ServeOptionsStar();
  } else {
    handler_running_ = true;
    if (ex_->body.done())
      StartWatch();
    auto in_handler = exchange.Wait("in handler");
    handler_ok = co_await CallHandler();
    handler_running_ = false;
  }
  co_await JoinWatch();
  ex_->context.Cancel();
  if (ex_->writer.taken_over())
    co_return false;
  if (!handler_ok) {
    // The answer is cut off: what reached the write buffer goes out, the
    // rest is dropped, and the connection closes.
    co_await FlushOut();
    co_return false;
  }
  ResponseOutcome answered = co_await ex_->writer.Finish();
  bool reuse = co_await ex_->framer.Finish(answered);
  if (!reuse) {
    if (ex_->framer.abandoned_body() || ex_->body.unfinished()) {
      co_await Linger();
    } else {
      co_await FlushOut();
    }
  }
  co_return reuse && !io_->write_failed && !client_gone_;
}

void Connection::Park() {
  task_.Waiting("idle: waiting for the next request");
  ReleaseExchange();
  stream_->ParkRead(this);
}

char* Connection::ParkBuffer([[maybe_unused]] std::size_t n) {
  // The exchange comes with the first bytes of the request. A watch still
  // reading into it cannot be pending here: every request joins its watch.
  AcquireExchange();
  assert(io_->rcap - io_->rend >= n);
  return io_->rbuf + io_->rend;
}

void Connection::OnParkRead(std::error_code ec, std::size_t n) {
  task_.Running();
  if (ec || n == 0) {
    stream_->Close();
    return;
  }
  io_->rend += n;
  // The parked read completes from the event loop of this connection's
  // shard, so the task can start right here.
  starting_ = true;
  SpawnInline(executor_, Active(),
              [this, ref = Ref<Connection>(this)](std::exception_ptr e, bool park) {
                starting_ = false;
                if (watch_deferred_) {
                  watch_deferred_ = false;
                  watch_armed_ = false;
                }
                if (e) {
                  LogTaskFailure("http: connection task", e);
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
  if (starting_) {
    // The task waits: a handler that answered without waiting needed no
    // watch, one that waits gets it now.
    starting_ = false;
    if (watch_deferred_) {
      watch_deferred_ = false;
      WatchIfStillBusy(request_serial_);
    }
  }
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

Result<std::size_t> Body::ShortRead(const IoResult& r) {
  // The client has gone: the handler's context fires as the watch would
  // make it fire after the body.
  ex_->context.Cancel();
  return Fail(r.ec && r.ec != asio::error::eof ? Error(r.ec) : TruncatedError());
}

asio::awaitable<Result<std::size_t>> Body::Read(std::span<char> buf) {
  if (closed_)
    co_return Error("http: invalid Read on closed Body");
  if (done_ || buf.empty())
    co_return std::size_t{0};
  ResponseCore& w = ex_->writer;
  if (expect_continue_ && !w.continue_sent() && !w.wrote_final() && w.written() == 0 &&
      !conn_->write_failed()) {
    continue_sent_ = true;
    w.NoteContinueSent();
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
          if (r.ec || r.n == 0)
            co_return ShortRead(r);
          n = r.n;
        } else {
          IoResult r = co_await conn_->Fill();
          if (r.ec || r.n == 0)
            co_return ShortRead(r);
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
          co_return Fail(p.error());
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
            if (r.ec || r.n == 0)
              co_return ShortRead(r);
            chunked_.ConsumeData(r.n);
            co_return r.n;
          }
        }
        IoResult r = co_await conn_->Fill();
        if (r.ec || r.n == 0)
          co_return ShortRead(r);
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
          co_return Fail(Error(r.ec));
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
// Http1Framer

void Http1Framer::Start(Connection* conn, Exchange* ex) {
  conn_ = conn;
  ex_ = ex;
  chunking_ = close_after_reply_ = abandoned_ = keep_alive_10_ = false;
}

bool Http1Framer::failed() const {
  return conn_->write_failed();
}

Error Http1Framer::Failure() const {
  if (!conn_->write_error())
    return Error("write failed");
  return Error(conn_->write_error());
}

asio::awaitable<bool> Http1Framer::Push() {
  co_return co_await conn_->FlushOut();
}

asio::awaitable<void> Http1Framer::SendInterim(int code, const HeaderMap& fields) {
  // HTTP/1.0 has no interim answers: a client of that version gets only
  // the final one.
  const Request& req = ex_->request;
  if (!req.ProtoAtLeast(1, 1))
    co_return;
  std::string& head = ex_->head;
  head.clear();
  AppendStatusLine(head, true, code);
  AppendSortedFields(head, fields, [](std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding";
  });
  head.append("\r\n"sv);
  if (co_await conn_->Append(std::string_view(head)))
    co_await conn_->FlushOut();
}

std::span<char> Http1Framer::SmallFileBuffer() {
  return std::span<char>(ex_->FileBuffer(), kSmallFileBody);
}

bool Http1Framer::SendsFiles(std::int64_t declared) const {
  // Straight from the file to the socket when the body has a known length
  // and no framing of its own.
  return declared >= 0 && conn_->stream().SendfileFd() >= 0;
}

asio::awaitable<Result<std::int64_t>> Http1Framer::SendFile(int fd, std::int64_t offset,
                                                            std::int64_t length) {
  if (chunking_)
    co_return Error(ErrorKind::kNotSupported, "a chunked body is not sent from a file");
  std::int64_t sent = 0;
  if (co_await conn_->SendFile(fd, offset, length, sent))
    co_return sent;
  if (conn_->write_failed())
    co_return Failure();
  co_return TruncatedError();
}

bool Http1Framer::TrySendBody(std::string_view bytes) {
  return !chunking_ && conn_->TryAppend(bytes);
}

asio::awaitable<bool> Http1Framer::SendBody(std::string_view bytes) {
  if (!chunking_)
    co_return co_await conn_->Append(bytes);
  char prefix[20];
  std::string size;
  AppendHexLower(size, bytes.size());
  std::memcpy(prefix, size.data(), size.size());
  std::memcpy(prefix + size.size(), "\r\n", 2);
  std::string_view pieces[3] = {std::string_view(prefix, size.size() + 2), bytes, "\r\n"};
  co_return co_await conn_->Append(std::span<const std::string_view>(pieces, 3));
}

asio::awaitable<bool> Http1Framer::DropUnreadBody() {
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
    Result<bool> reached_end = co_await body.Discard(kDropBeforeHead);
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

bool Http1Framer::TrySendHead(const ResponseHead& head, std::string_view) {
  head_ = head;
  const Request& req = ex_->request;
  // Keep-alive for HTTP/1.0 clients that ask for it, when the length is known.
  if (!req.ProtoAtLeast(1, 1)) {
    bool wants = false;
    req.header.ForEachValue(
        "Connection", [&](std::string_view v) { wants = wants || HasToken(v, "keep-alive"); });
    bool known_length = head.head_request || head.length != -1 || !head.body_allowed;
    if (wants && known_length) {
      keep_alive_10_ = !head.has_connection;
    } else {
      close_after_reply_ = true;
    }
  }
  if (req.close || head.connection == "close")
    close_after_reply_ = true;
  if (ex_->body.expects_continue() && !ex_->body.done())
    close_after_reply_ = true;
  if (req.content_length != 0 && !close_after_reply_ && !ex_->body.done()) {
    head_step_ = HeadStep::kNeedsBodyDrop;
    return false;
  }
  if (BuildHead(false))
    return true;
  head_step_ = HeadStep::kNeedsAppend;
  return false;
}

asio::awaitable<bool> Http1Framer::FinishHead(std::string_view) {
  if (head_step_ == HeadStep::kNeedsBodyDrop) {
    bool body_too_big = co_await DropUnreadBody();
    if (BuildHead(body_too_big))
      co_return !conn_->write_failed();
  }
  co_return co_await conn_->Append(std::string_view(ex_->head));
}

bool Http1Framer::BuildHead(bool body_too_big) {
  const ResponseHead& head = head_;
  const bool http11 = ex_->request.ProtoAtLeast(1, 1);
  bool drop_ct = head.drop_content_type, drop_cl = head.drop_content_length;
  bool drop_te = head.drop_transfer_encoding, drop_conn = false;
  std::string_view conn = head.connection;
  std::string_view connection;  // the server's own "Connection" value

  bool te_chunked = false;
  if (head.head_request || !head.body_allowed) {
    // No framing at all.
  } else if (head.has_length) {
    // A plain body of known length.
  } else if (head.has_transfer_encoding && head.transfer_encoding == "identity") {
    close_after_reply_ = true;
    drop_te = true;
  } else if (http11) {
    if (head.has_transfer_encoding && head.transfer_encoding == "chunked")
      drop_te = true;
    chunking_ = true;
    te_chunked = true;
    drop_cl = true;
  } else {
    close_after_reply_ = true;
    drop_te = true;
  }

  bool keep_alive_10 = keep_alive_10_ && !close_after_reply_;
  if (keep_alive_10)
    connection = "keep-alive";
  if (body_too_big) {
    drop_conn = true;
    conn = {};
    connection = "close";
  }
  if (close_after_reply_ && !HasToken(conn, "close")) {
    bool keep_own = head.status == 101 && HasToken(conn, "upgrade") && !head.upgrade.empty();
    if (!keep_own) {
      drop_conn = true;
      if (http11)
        connection = "close";
    }
  }

  std::string& out = ex_->head;
  out.clear();
  AppendStatusLine(out, http11, head.status);
  AppendSortedFields(out, *head.fields, [&](std::string_view n) {
    return (drop_cl && n == "Content-Length") || (drop_te && n == "Transfer-Encoding") ||
           (drop_conn && n == "Connection") || (drop_ct && n == "Content-Type");
  });
  if (head.add_date) {
    out.append("Date: "sv);
    out.append(CurrentHttpDate());
    out.append("\r\n"sv);
  }
  if (head.auto_length) {
    out.append("Content-Length: "sv);
    AppendDecimal(out, head.length);
    out.append("\r\n"sv);
  }
  if (!head.content_type.empty()) {
    out.append("Content-Type: "sv);
    out.append(head.content_type);
    out.append("\r\n"sv);
  }
  if (!connection.empty()) {
    out.append("Connection: "sv);
    out.append(connection);
    out.append("\r\n"sv);
  }
  if (te_chunked)
    out.append("Transfer-Encoding: chunked\r\n"sv);
  out.append("\r\n"sv);
  return conn_->TryAppend(out);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Http1Framer::TakeOver() {
  co_await conn_->FlushOut();
  co_await conn_->JoinWatch();
  conn_->MarkTakenOver();
  std::string buffered(conn_->Buffered());
  conn_->Consume(buffered.size());
  co_return conn_->stream().TakeOver(std::move(buffered));
}

asio::awaitable<bool> Http1Framer::End(const HeaderMap& trailers) {
  bool ok = true;
  if (chunking_) {
    // The last chunk, then the trailers.
    std::string& tail = ex_->head;
    tail.assign("0\r\n");
    AppendSortedFields(tail, trailers, [](std::string_view) { return false; });
    tail.append("\r\n"sv);
    if (!conn_->TryAppend(tail))
      ok = co_await conn_->Append(std::string_view(tail));
  }
  if (ok && !conn_->TryFlushOut())
    ok = co_await conn_->FlushOut();
  co_return ok;
}

asio::awaitable<bool> Http1Framer::Finish(const ResponseOutcome& outcome) {
  bool ok = outcome.written;
  // Close the request body: what is left of it is read and dropped within a
  // limit, so that the connection can carry the next request.
  Body& body = ex_->body;
  if (!body.done() && !body.failed() && !close_after_reply_) {
    if (body.remaining_declared() > kDropAfterAnswer) {
      abandoned_ = true;
    } else if (!(body.expects_continue() && !body.continue_sent())) {
      Result<bool> reached_end = co_await body.Discard(kDropAfterAnswer);
      if (!reached_end || !*reached_end)
        abandoned_ = true;
    } else {
      abandoned_ = true;
    }
  }
  co_return ok && !close_after_reply_ && !abandoned_ && !body.failed() && !conn_->write_failed() &&
      !outcome.length_mismatch;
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
