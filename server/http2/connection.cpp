#include "server/http2/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/ref.h"
#include "base/task_trace.h"
#include "base/thread_spares.h"
#include "net/event.h"
#include "net/memory_trim.h"
#include "net/shard_marker.h"
#include "net/spawn_inline.h"
#include "server/exchange_runner.h"
#include "server/http2/session.h"
#include "server/http2/stream.h"
#include "server/http2/tls_policy.h"
#include "server/response_core.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
constexpr auto kSettingsTimeout = std::chrono::seconds(2);
// After a GOAWAY for an error the connection closes at the latest then.
constexpr auto kGoAwayLinger = std::chrono::seconds(1);
constexpr std::size_t kReadBufferSize = 16 * 1024;
// Pieces of a write the writer keeps room for while the connection idles.
constexpr std::size_t kIdleBufferPieces = 16;
// Answer bytes its streams dropped unsent from which a connection that ends
// hands its memory back to the system (an ordinary one drops none).
constexpr std::size_t kLargeQueuedBytes = 1 << 20;

// A GOAWAY frame with last stream 0, written before any session exists.
std::string GoAwayFrame(std::uint32_t error_code, std::string_view debug) {
  std::string frame;
  std::size_t length = 8 + debug.size();
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(NGHTTP2_GOAWAY));
  frame.push_back(0);                  // flags
  frame.append("\0\0\0\0\0\0\0\0"sv);  // stream 0, last stream 0
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>(error_code >> shift));
  frame.append(debug);
  return frame;
}

// Frame read buffers, left to the next connection of the thread: an idle
// connection holds none.
class ReadBuffers {
 public:
  static std::unique_ptr<char[]> Take() {
    std::unique_ptr<char[]> buf;
    if (!Spares::Take(buf))
      buf = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    return buf;
  }
  static void Give(std::unique_ptr<char[]> buf) { Spares::Give(std::move(buf)); }

 private:
  using Spares = ThreadSpares<std::unique_ptr<char[]>, 8, ReadBuffers>;
};

class Http2Connection final : public RefCounted<Http2Connection>, public Http2Session::Owner {
 public:
  Http2Connection(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                  asio::io_context::executor_type executor)
      : stream_(std::move(stream)),
        peer_(std::move(peer)),
        handler_(handler),
        executor_(executor),
        timer_(executor) {
    task_.Describe(&peer_);
  }
  ~Http2Connection();

  void Start();

 private:
  // Http2Session::Owner
  Http2Stream* NewStream(std::int32_t id) override { return StreamPool::Get(&session_, id); }
  void ForgetStream(Http2Stream* s) override { StreamPool::Put(static_cast<H2Stream*>(s)); }
  void StartHandler(Http2Stream* s) override;
  void WakeStream(Http2Stream* s) override { static_cast<H2Stream*>(s)->Wake(); }
  void StreamClosed(Http2Stream* s) override {
    auto* stream = static_cast<H2Stream*>(s);
    stream->context.Cancel();
    stream->Wake();
  }
  void WantWrite() override { Kick(); }
  void PrefaceRead() override {
    // The first frame, a SETTINGS, within two seconds of the preface.
    ArmTimer(kSettingsTimeout, Phase::kSettings);
  }
  void SettingsReceived() override {
    phase_ = Phase::kServing;
    timer_.cancel();
  }
  void GoingAway() override {
    // Closed once the GOAWAY is written, within a second in any case.
    closing_ = true;
    ArmTimer(kGoAwayLinger, Phase::kClosing);
  }

  // Asks the writer task to send what the session has.
  void Kick() {
    kicked_ = true;
    write_wake_.Set();
  }
  asio::awaitable<void> ReadLoop(Ref<Http2Connection> self);
  asio::awaitable<void> WriteLoop(Ref<Http2Connection> self);
  asio::awaitable<void> RunHandler(Ref<Http2Connection> self, H2Stream* s);
  // What HTTP/2 adds to RunExchange: the answers to requests refused for
  // their fields.
  struct Steps final : ExchangeSteps {
    explicit Steps(H2Stream* stream) : s(stream) {}
    bool AnswersItself() const override;
    asio::awaitable<void> Answer(ResponseCore& w) override;
    H2Stream* s;
  };
  // The connection's one timer: the preface, then the first SETTINGS, then
  // the close after a GOAWAY.
  enum class Phase { kPreface, kSettings, kServing, kClosing };
  void ArmTimer(std::chrono::steady_clock::duration after, Phase phase);
  void Feed(const char* data, std::size_t n);
  // Ends everything: the connection is gone.
  void Shutdown();

  std::unique_ptr<ServerStream> stream_;
  std::string peer_;
  RequestHandler& handler_;
  asio::io_context::executor_type executor_;
  asio::any_io_executor any_executor_{executor_};
  Http2Session session_{*this, peer_};
  Event write_wake_;          // set by Kick
  asio::steady_timer timer_;  // preface, then first SETTINGS, then GOAWAY linger
  bool kicked_ = false;
  bool dead_ = false;     // the connection has ended
  bool closing_ = false;  // a GOAWAY for an error went out: close soon
  Phase phase_ = Phase::kPreface;
  tasks::TaskScope task_{tasks::TaskKind::kConnection};
};

Http2Connection::~Http2Connection() {
  ShardMarker::ConnectionEnded();
  // A client that left with many answers held back by its windows leaves
  // megabytes of queued chunks: once freed, the allocator is asked to give
  // them back, as after any other peak.
  std::size_t queued = session_.dropped_bytes();
  session_.ForEachStream([&](Http2Stream* s) {
    queued += s->out.bytes();
    delete static_cast<H2Stream*>(s);
  });
  if (queued >= kLargeQueuedBytes && ShardMarker::Current() != nullptr)
    NoteLargeFree(any_executor_, queued);
}

void Http2Connection::Start() {
  // A connection that HTTP/2 may not run on: its TLS is too old, or its
  // suite too weak. Refused before anything else is said.
  if (const TlsState* tls = stream_->tls_state(); tls != nullptr) {
    if (std::string refusal = Http2Refusal(*tls); !refusal.empty()) {
      auto frame = std::make_shared<std::string>(GoAwayFrame(NGHTTP2_INADEQUATE_SECURITY, refusal));
      asio::co_spawn(
          executor_,
          [self = Ref<Http2Connection>(this), frame]() -> asio::awaitable<void> {
            asio::const_buffer buf = asio::buffer(*frame);
            co_await self->stream_->Write(std::span<const asio::const_buffer>(&buf, 1));
            self->stream_->ShutdownSend();
            self->stream_->Close();
          },
          LogEscapedFailure{"http2: connection task"});
      return;
    }
  }
  if (!session_.Start()) {
    stream_->Close();
    return;
  }
  auto self = Ref<Http2Connection>(this);
  // The writer first: the server's SETTINGS and WINDOW_UPDATE go out before
  // anything the client sent is read (a read may complete at once).
  asio::co_spawn(executor_, WriteLoop(self), LogEscapedFailure{"http2: connection writer task"});
  asio::co_spawn(executor_, ReadLoop(self), LogEscapedFailure{"http2: connection reader task"});
}

void Http2Connection::ArmTimer(std::chrono::steady_clock::duration after, Phase phase) {
  phase_ = phase;
  timer_.expires_after(after);
  timer_.async_wait([self = Ref<Http2Connection>(this), phase](std::error_code ec) {
    if (ec || self->phase_ != phase || self->dead_)
      return;
    switch (phase) {
      case Phase::kPreface:
        break;  // a silent client: closed without a word
      case Phase::kSettings:
        Log("timeout waiting for SETTINGS frames from " + self->peer_);
        break;
      case Phase::kClosing:
      case Phase::kServing:
        break;
    }
    self->Shutdown();
  });
}

void Http2Connection::Feed(const char* data, std::size_t n) {
  if (!session_.Feed(data, n))
    Shutdown();
}

asio::awaitable<void> Http2Connection::ReadLoop([[maybe_unused]] Ref<Http2Connection> self) {
  // Reads and feeds what the client sends until the session wants no more,
  // in this one coroutine: an idle connection holds no frame beyond it and
  // the wait it is in.
  ArmTimer(kPrefaceTimeout, Phase::kPreface);
  std::unique_ptr<char[]> buf = ReadBuffers::Take();
  std::span<char> space(buf.get(), kReadBufferSize);
  while (!dead_ && session_.WantsRead()) {
    if (!buf) {
      buf = ReadBuffers::Take();
      space = std::span<char>(buf.get(), kReadBufferSize);
    }
    IoResult r = stream_->TryRead(space);
    if (r.ec == asio::error::operation_not_supported) {
      // A stream that cannot read without waiting keeps its buffer.
      auto wait = task_.Wait("reading frames");
      r = co_await stream_->ReadSome(space);
      if (r.ec || r.n == 0 || dead_)
        break;
      Feed(buf.get(), r.n);
      continue;
    }
    if (r.ec || dead_)
      break;
    if (r.n > 0) {
      Feed(buf.get(), r.n);
      continue;
    }
    ReadBuffers::Give(std::move(buf));
    auto wait = task_.Wait("reading frames");
    if (std::error_code ec = co_await stream_->WaitReadable(); ec || dead_)
      break;
  }
  if (buf)
    ReadBuffers::Give(std::move(buf));
  if (!closing_)
    Shutdown();
}

asio::awaitable<void> Http2Connection::WriteLoop([[maybe_unused]] Ref<Http2Connection> self) {
  std::vector<asio::const_buffer> bufs;
  while (!dead_) {
    // What was asked for until now is gathered next: the wake-ups asked
    // for meanwhile are spent.
    kicked_ = false;
    write_wake_.Reset();
    Http2Session::GatherResult gathered = session_.Gather();
    if (gathered == Http2Session::GatherResult::kFailed)
      break;
    if (gathered == Http2Session::GatherResult::kNothing) {
      // Both sides are done with the session.
      if (session_.Finished())
        break;
      // Nothing to send: an idle connection keeps no send buffers.
      if (bufs.capacity() > kIdleBufferPieces)
        std::vector<asio::const_buffer>().swap(bufs);
      while (!kicked_ && !dead_)
        co_await write_wake_.Wait();
      continue;
    }
    bufs.clear();
    session_.output().ForEach([&](const char* p, std::size_t n) { bufs.emplace_back(p, n); });
    IoResult r = co_await stream_->Write(std::span<const asio::const_buffer>(bufs));
    session_.WriteDone();
    if (r.ec)
      break;
    if (closing_) {
      // The GOAWAY for an error is out: the connection ends.
      stream_->ShutdownSend();
      break;
    }
  }
  Shutdown();
}

void Http2Connection::Shutdown() {
  if (dead_)
    return;
  dead_ = true;
  stream_->Close();
  write_wake_.Set();
  timer_.cancel();
  session_.Close();
}

void Http2Connection::StartHandler(Http2Stream* stream) {
  // The handler runs from here until it first waits: an answer ready at
  // once is queued before the next stream of the same bytes is looked at,
  // and all of them go out in one write.
  SpawnInline(any_executor_, RunHandler(Ref<Http2Connection>(this), static_cast<H2Stream*>(stream)),
              LogEscapedFailure{"http2: stream task"});
}

asio::awaitable<void> Http2Connection::RunHandler([[maybe_unused]] Ref<Http2Connection> self,
                                                  H2Stream* s) {
  Steps steps{s};
  ExchangeResult result = co_await RunExchange(
      handler_, {s->request, s->context, s->body, s->writer}, peer_, stream_->tls_state(), steps);
  // An aborted or failed answer, or a body that fell short of its declared
  // length (a file that shrank while it was sent), resets the stream: an
  // end of stream would tell the client the body is whole. The reset goes
  // out before the end of stream queued by Finish, which nghttp2 then drops.
  if (result.end == ExchangeEnd::kFailed || result.outcome.length_mismatch)
    session_.AbortStream(s);
  session_.HandlerDone(s);
}

bool Http2Connection::Steps::AnswersItself() const {
  return s->outcome != Http2RequestHead::Outcome::kRequest;
}

asio::awaitable<void> Http2Connection::Steps::Answer(ResponseCore& w) {
  using Outcome = Http2RequestHead::Outcome;
  switch (s->outcome) {
    case Outcome::kRequest:
    case Outcome::kMalformed:  // reset before it could reach here
      break;
    case Outcome::kTooLarge:
      co_await w.WriteStatus(431, std::source_location::current());
      (void)co_await w.WriteBody(
          std::string_view("<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"),
          std::source_location::current());
      break;
    case Outcome::kConnectionSpecific:
      co_await WriteTextError(
          w, "request header " + Quote(s->head.refused_field()) + " is not valid in HTTP/2", 400);
      break;
    case Outcome::kBadTe:
      co_await WriteTextError(w, R"(request header "TE" may only be "trailers" in HTTP/2)", 400);
      break;
    case Outcome::kBadRequest: {
      // The answer the HTTP/1 reader gives to the same request.
      HeadError error = s->head.bad_request();
      w.Header().SetCanonical("Content-Type", "text/plain; charset=utf-8");
      co_await w.WriteStatus(EarlyAnswerCode(error), std::source_location::current());
      (void)co_await w.WriteBody(std::string_view(EarlyAnswerBody(error)),
                                 std::source_location::current());
      break;
    }
  }
}

}  // namespace

void StartHttp2(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  // The connection's tasks and its timer's wait hold it from here on.
  Ref<Http2Connection> conn(
      new Http2Connection(std::move(stream), std::move(peer), handler, executor));
  conn->Start();
}

}  // namespace ostrel
