#include "server/http1/connection.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cassert>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/ref.h"
#include "http/http1_head.h"
#include "net/memory_trim.h"
#include "net/read_sequence.h"
#include "net/spawn_inline.h"
#include "server/exchange_runner.h"
#include "server/http1/limits.h"
#include "server/http1_connection.h"

namespace ostrel {
namespace http1 {
namespace {

using namespace std::string_view_literals;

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

}  // namespace

void Connection::StartWatch() {
  if (handler_running_ && !taken_over_)
    Do(watch_.Want(starting_));
}

void Connection::WatchDue(unsigned serial) {
  // A job posted for an earlier request finds nothing to do.
  if (serial != request_serial_)
    return;
  Do(watch_.Due(BusyWith(serial), io_ != nullptr && io_->writing));
}

void Connection::Do(ClientWatch::Step step) {
  using Step = ClientWatch::Step;
  switch (step) {
    case Step::kNone:
      return;
    case Step::kPost: {
      unsigned serial = request_serial_;
      asio::post(executor_, [this, ref = Ref<Connection>(this), serial] { WatchDue(serial); });
      return;
    }
    case Step::kRead:
      StartWatchRead();
      return;
    case Step::kCancelRead: {
      // Stopped in place, the read's completion needs no turn of the event
      // loop of its own, and the answer leaves in this one. Its handler may
      // hold the last reference.
      Ref<Connection> keep(this);
      if (!stream_->StopWatchReadAtOnce())
        watch_signal_.emit(asio::cancellation_type::terminal);
      return;
    }
    case Step::kRelease:
      FreeExchange();
      return;
    case Step::kClientGone:
      // The requests it left behind are not served.
      client_gone_ = true;
      ex_->context.Cancel();
      return;
  }
}

void Connection::StartWatchRead() {
  // Bytes of the next request are kept up to the head limit; past it the
  // client's going away is noticed at the next read.
  if (Buffered().size() >= kHeadReadLimit)
    return;
  MakeRoom(kHeadReadLimit);
  std::size_t room = std::min(io_->rcap - io_->rend, kHeadReadLimit - Buffered().size());
  if (room == 0)
    return;
  watch_.Started();
  stream_->WatchRead(std::span<char>(io_->rbuf + io_->rend, room), watch_signal_.slot(), this);
}

asio::awaitable<void> Connection::JoinWatch() {
  Do(watch_.Stop());
  while (watch_.reading())
    co_await ex_->watch_done.Wait();
}

void Connection::OnWatchRead(std::error_code ec, std::size_t n) {
  // The read's cancellation handler would otherwise stay allocated for as
  // long as the connection lives, idle or not.
  watch_signal_.slot().clear();
  // Bytes that arrived are the client's next request, also when the watch
  // was stopped meanwhile: they came before anything read after.
  io_->rend += n;
  ClientWatch::Step step = watch_.ReadDone(ec || n == 0, handler_running_ && !taken_over_);
  Exchange* ex = ex_;
  Do(step);
  // A join looks at the watch's state before it waits, so a read that
  // completes with nobody waiting (one stopped in place) leaves no mark.
  if (step != ClientWatch::Step::kRelease && ex->watch_done.has_waiter())
    ex->watch_done.Set();
}

void Connection::AcquireExchange() {
  if (ex_ == nullptr) {
    ex_ = ExchangePool::Acquire();
    io_ = &ex_->io;
  }
}

void Connection::ReleaseExchange() {
  // While the watch's read still points into the exchange, it is released
  // when that read completes.
  if (ex_ != nullptr)
    Do(watch_.Release());
}

void Connection::FreeExchange() {
  if (ex_->io.rcap > kReadBufferSize)
    NoteLargeFree(executor_, ex_->io.rcap);
  ex_->request.Clear();
  ex_->writer.Header().Clear();
  ex_->io.Reset();
  ExchangePool::Release(ex_, executor_);
  ex_ = nullptr;
  io_ = nullptr;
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

asio::awaitable<bool> Connection::ServeOne() {
  ++request_serial_;
  // A watch the last request wanted and never started is not this one's.
  watch_.Forget();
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

  req.read_sequence = CurrentReadSequence();
  ex_->context.Reset();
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
  last_was_post_ = req.method == "POST"sv;
  // A request framed both by length and by chunks may be an attempt to
  // smuggle a second request: answer it, then close.
  if (ex_->info.length_and_chunked)
    ex_->framer.CloseAfterReply();
  Steps steps{*this};
  ExchangeResult result = co_await RunExchange(
      handler_, {req, ex_->context, ex_->body, ex_->writer}, peer_, stream_->tls_state(), steps);
  if (result.end == ExchangeEnd::kTakenOver)
    co_return false;
  if (result.end == ExchangeEnd::kFailed) {
    // The answer is cut off: what reached the write buffer goes out, the
    // rest is dropped, and the connection closes.
    co_await FlushOut();
    co_return false;
  }
  bool reuse = ex_->framer.Reusable(result.outcome);
  if (ex_->framer.MustDropBody()) {
    bool dropped = co_await ex_->framer.DropBodyAfterAnswer();
    reuse = reuse && dropped;
  }
  if (!reuse) {
    if (ex_->framer.abandoned_body() || ex_->body.unfinished()) {
      co_await Linger();
    } else {
      co_await FlushOut();
    }
  }
  co_return reuse && !io_->write_failed && !client_gone_;
}

bool Connection::Steps::AnswersItself() const {
  const Request& req = conn.ex_->request;
  return conn.ex_->info.expect_other || (req.method == "OPTIONS"sv && req.target == "*"sv);
}

asio::awaitable<void> Connection::Steps::Answer(ResponseCore& writer) {
  if (conn.ex_->info.expect_other) {
    writer.Header().Set("Connection", "close");
    co_await writer.WriteStatus(417, std::source_location::current());
  } else {
    co_await conn.ServeOptionsStar();
  }
}

void Connection::Steps::HandlerStarts() {
  conn.handler_running_ = true;
  if (conn.ex_->body.done())
    conn.StartWatch();
}

void Connection::Steps::HandlerEnded() {
  conn.handler_running_ = false;
  conn.Do(conn.watch_.Stop());
}

bool Connection::Steps::ReadPending() const {
  return conn.watch_.reading();
}

asio::awaitable<void> Connection::Steps::AwaitRead() {
  co_await conn.JoinWatch();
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
                watch_.Forget();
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
    WatchDue(request_serial_);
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

}  // namespace http1

void StartHttp1(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  auto* conn =
      new http1::ConnectionWith<PlainStream>(std::move(peer), handler, executor, std::move(socket));
  conn->Park();
}

void StartHttp1(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  auto* conn = new http1::ConnectionOwning(std::move(stream), std::move(peer), handler, executor);
  conn->Park();
}

}  // namespace ostrel
