#include "server/http2_connection.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/http_date.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/ref.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "base/thread_spares.h"
#include "http/request_context.h"
#include "net/event.h"
#include "net/read_sequence.h"
#include "server/http2_budgets.h"
#include "server/http2_request.h"
#include "server/response_core.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
constexpr auto kSettingsTimeout = std::chrono::seconds(2);
// After a GOAWAY for an error the connection closes at the latest then.
constexpr auto kGoAwayLinger = std::chrono::seconds(1);
// Requests of one connection in their handlers at once, and waiting.
constexpr std::size_t kMaxRunningHandlers = 250;
constexpr std::size_t kMaxWaitingHandlers = 1000;
// Frames of the server's own (SETTINGS and PING answers, RST_STREAM) that
// may wait to be written before the client counts as flooding.
constexpr std::size_t kMaxQueuedControlFrames = 10000;
// The handler's output buffer: an answer that fits gets a content-length.
constexpr std::size_t kHandlerBufferSize = 4096;
// Body bytes a stream may have queued for the connection before the
// handler's writes wait.
constexpr std::size_t kStreamQueueLimit = 64 * 1024;
// Pieces of the send queue; a DATA frame never spans two.
constexpr std::size_t kChunkSize = 16 * 1024;
// Pieces for small answers.
constexpr std::size_t kSmallChunkSize = 4096;
// Payloads smaller than this are copied next to their frame header, so that
// small frames share TLS records; larger ones are written from where they
// are.
constexpr std::size_t kCopyPayloadBelow = 2048;
// Output gathered before it is written.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBufferSize = 16 * 1024;
// Send buffers above this size are freed when the connection goes idle.
constexpr std::size_t kIdleSendBuffer = 1024;
// The largest header block (an answer's head or trailers) the server sends.
// nghttp2 measures a block by its bound, every name and value plus 12
// bytes; for the 10 MiB a backend's head may take in the proxy, made of the
// shortest lines ("a:" CRLF), that is 3.25 times as much. Above it, with
// room for the fields the server adds.
constexpr std::size_t kMaxSentHeaderBlock = std::size_t{36} << 20;
// Streams the server closed before the client ended them, remembered so
// that the client's frames still in flight on them (trailers) are ignored.
constexpr std::size_t kRememberedEarlyCloses = 256;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

const char* FrameTypeName(std::uint8_t type) {
  switch (type) {
    case NGHTTP2_DATA:
      return "DATA";
    case NGHTTP2_HEADERS:
      return "HEADERS";
    case NGHTTP2_PRIORITY:
      return "PRIORITY";
    case NGHTTP2_RST_STREAM:
      return "RST_STREAM";
    case NGHTTP2_SETTINGS:
      return "SETTINGS";
    case NGHTTP2_PUSH_PROMISE:
      return "PUSH_PROMISE";
    case NGHTTP2_PING:
      return "PING";
    case NGHTTP2_GOAWAY:
      return "GOAWAY";
    case NGHTTP2_WINDOW_UPDATE:
      return "WINDOW_UPDATE";
    case NGHTTP2_CONTINUATION:
      return "CONTINUATION";
    default:
      return "UNKNOWN";
  }
}

const char* ErrorCodeName(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
      return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case NGHTTP2_FLOW_CONTROL_ERROR:
      return "FLOW_CONTROL_ERROR";
    case NGHTTP2_SETTINGS_TIMEOUT:
      return "SETTINGS_TIMEOUT";
    case NGHTTP2_STREAM_CLOSED:
      return "STREAM_CLOSED";
    case NGHTTP2_FRAME_SIZE_ERROR:
      return "FRAME_SIZE_ERROR";
    case NGHTTP2_REFUSED_STREAM:
      return "REFUSED_STREAM";
    case NGHTTP2_CANCEL:
      return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR:
      return "COMPRESSION_ERROR";
    case NGHTTP2_CONNECT_ERROR:
      return "CONNECT_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return "ENHANCE_YOUR_CALM";
    case NGHTTP2_INADEQUATE_SECURITY:
      return "INADEQUATE_SECURITY";
    case NGHTTP2_HTTP_1_1_REQUIRED:
      return "HTTP_1_1_REQUIRED";
    default:
      return "UNKNOWN_ERROR";
  }
}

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

class Http2Connection;
struct H2Stream;

// Ids of the last streams the server closed before the client had ended
// them: a HEADERS frame on one of these may be trailers the client sent
// before it saw the close, where one on any other used id is an error.
class EarlyClosedStreams {
 public:
  void Remember(std::int32_t id) {
    if (ids_.size() < kRememberedEarlyCloses) {
      ids_.push_back(id);
      return;
    }
    ids_[next_] = id;
    next_ = (next_ + 1) % ids_.size();
  }
  // Forgets `id`; false when it was not remembered.
  bool Take(std::int32_t id) {
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end())
      return false;
    *it = 0;
    return true;
  }

 private:
  std::vector<std::int32_t> ids_;
  std::size_t next_ = 0;
};

// A piece of a stream's send queue.
struct Chunk {
  explicit Chunk(std::size_t capacity) : data(new char[capacity]), cap(capacity) {}
  std::unique_ptr<char[]> data;
  std::size_t cap;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t room() const { return cap - end; }
  std::size_t size() const { return end - begin; }
};

// Free chunks of the shard in two sizes, so that busy connections do not
// allocate for every answer while idle ones hold none. Chunks are only
// touched on their shard's thread.
class ChunkPool {
 public:
  static std::unique_ptr<Chunk> Get(std::size_t want) {
    std::unique_ptr<Chunk> c;
    if (want <= kSmallChunkSize) {
      if (!Small::Take(c))
        c = std::make_unique<Chunk>(kSmallChunkSize);
    } else if (!Large::Take(c)) {
      c = std::make_unique<Chunk>(kChunkSize);
    }
    return c;
  }
  static void Put(std::unique_ptr<Chunk> c) {
    c->begin = c->end = 0;
    if (c->cap == kSmallChunkSize) {
      Small::Give(std::move(c));
    } else {
      Large::Give(std::move(c));
    }
  }

 private:
  struct SmallTag;
  struct LargeTag;
  using Small = ThreadSpares<std::unique_ptr<Chunk>, 64, SmallTag>;
  using Large = ThreadSpares<std::unique_ptr<Chunk>, 64, LargeTag>;
};

// The request body as a handler reads it: DATA the client sent, taken in
// as it arrives; reading it opens the client's flow-control window again.
class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2Stream* stream) : stream_(stream) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override;

  void Append(const std::uint8_t* data, std::size_t n) {
    in_.append(reinterpret_cast<const char*>(data), n);
  }
  std::size_t unread() const { return in_.size() - pos_; }
  // Drops what is unread; returns the byte count.
  std::size_t DropUnread() {
    std::size_t n = unread();
    in_.clear();
    pos_ = 0;
    return n;
  }
  bool ended = false;   // END_STREAM received
  bool closed = false;  // Close() called by the handler
  bool wants_continue = false;
  void Reset() {
    in_.clear();
    pos_ = 0;
    ended = closed = wants_continue = false;
  }

 private:
  H2Stream* stream_;
  std::string in_;
  std::size_t pos_ = 0;
};

// HTTP/2 framing of the core's decisions for one stream: the head through
// nghttp2, body bytes into the stream's send queue, the end with trailers.
class H2Framer final : public ResponseFramer {
 public:
  explicit H2Framer(H2Stream* stream) : stream_(stream) {}

  asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) override;
  bool TrySendHead(const ResponseHead& head, std::string_view first) override;
  asio::awaitable<bool> FinishHead(std::string_view) override { co_return !failed(); }
  bool TrySendBody(std::string_view bytes) override;
  asio::awaitable<bool> SendBody(std::string_view bytes) override;
  asio::awaitable<bool> Push() override;
  asio::awaitable<bool> End(const HeaderMap& trailers) override;
  bool failed() const override;
  Error Failure() const override { return Error("http2: stream closed"); }
  std::span<char> SmallFileBuffer() override;
  bool SendsFiles(std::int64_t) const override { return true; }
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t length) override;
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() override {
    co_return Error(ErrorKind::kNotSupported,
                    "http2: connection take-over is not supported over HTTP/2");
  }

 private:
  H2Stream* stream_;
  // Small file bodies, read whole: made at the first, kept with the stream.
  std::unique_ptr<char[]> file_buf_;
};

struct H2Stream {
  H2Stream(Http2Connection* c, std::int32_t stream_id)
      : conn(c), id(stream_id), body(this), framer(this) {}

  Http2Connection* conn;
  std::int32_t id;
  Request request;
  RequestContext context;
  // Wake the reader of the body waiting for bytes, and the handler waiting
  // for room in the send queue (two tasks when the proxy relays both ways).
  Event body_ready;
  Event send_room;
  H2Body body;
  H2Framer framer;
  char response_buffer[kHandlerBufferSize];
  ResponseCore writer{std::span<char>(response_buffer, kHandlerBufferSize), framer};

  Http2RequestHead head{request};
  bool head_done = false;
  Http2RequestHead::Outcome outcome = Http2RequestHead::Outcome::kRequest;
  std::int64_t data_received = 0;
  std::size_t field_bytes_charged = 0;  // in the connection's FieldBudget

  // The send queue.
  std::deque<std::unique_ptr<Chunk>> out;
  std::size_t out_bytes = 0;
  bool out_end = false;                 // the handler is done: no more body bytes
  bool data_deferred = false;           // nghttp2 waits for resume_data
  bool has_provider = false;            // the head went out with a data provider
  const HeaderMap* trailers = nullptr;  // the core's, once the handler is done

  bool arrived = false;     // complete; dispatched once the bytes at hand are read
  bool running = false;     // in its handler
  bool queued = false;      // waiting for a handler slot
  bool closed = false;      // nghttp2 closed the stream
  bool reset = false;       // closed before the answer was complete
  bool reset_sent = false;  // the server reset it for what the client sent

  void Wake() {
    body_ready.Set();
    send_room.Set();
  }
  // A handler serves it, or will.
  bool served() const { return arrived || running || queued; }

  // Readies a stream object for another stream of `c` on the same shard.
  void Reuse(Http2Connection* c, std::int32_t stream_id) {
    conn = c;
    id = stream_id;
    request.Clear();
    context.Reset();
    body.Reset();
    head.Reset();
    head_done = false;
    outcome = Http2RequestHead::Outcome::kRequest;
    data_received = 0;
    field_bytes_charged = 0;
    out.clear();
    out_bytes = 0;
    out_end = data_deferred = has_provider = false;
    trailers = nullptr;
    arrived = running = queued = closed = reset = reset_sent = false;
    body_ready.Reset();
    send_room.Reset();
  }
  // Bytes of storage kept beyond the fixed parts.
  std::size_t grown_bytes() const { return request.capacity_bytes() + writer.capacity_bytes(); }
};

// Stream objects of the shard kept for reuse, so that a busy connection does
// not allocate per request. Only touched on their shard's thread.
class StreamPool {
 public:
  static H2Stream* Get(Http2Connection* conn, std::int32_t id) {
    std::unique_ptr<H2Stream> s;
    if (!Spares::Take(s))
      return new H2Stream(conn, id);
    s->Reuse(conn, id);
    return s.release();
  }
  static void Put(H2Stream* s) {
    std::unique_ptr<H2Stream> owned(s);
    // An unusually large request or answer does not keep its memory.
    if (s->grown_bytes() <= kMaxGrownBytes)
      Spares::Give(std::move(owned));
  }

 private:
  static constexpr std::size_t kMaxGrownBytes = 32 * 1024;
  using Spares = ThreadSpares<std::unique_ptr<H2Stream>, 64>;
};

class Http2Connection : public RefCounted<Http2Connection> {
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

  nghttp2_session* session() { return session_; }
  const asio::any_io_executor& executor() const { return any_executor_; }
  const std::string& peer() const { return peer_; }
  const TlsState* tls() const { return stream_->tls_state(); }
  bool dead() const { return dead_; }

  // Asks the writer task to send what the session has.
  void Kick() {
    kicked_ = true;
    write_wake_.Set();
  }
  // Hands back `n` bytes of a stream's window after its handler read them.
  void Consume(std::int32_t id, std::size_t n) {
    if (n > 0 && !dead_) {
      nghttp2_session_consume(session_, id, n);
      Kick();
    }
  }
  // Queues `bytes` on the stream's send queue.
  void Enqueue(H2Stream* s, std::string_view bytes);
  // A chunk of pread(2) space at the end of the stream's queue.
  Chunk& TailChunk(H2Stream* s);
  void ResumeData(H2Stream* s) {
    if (s->data_deferred && s->has_provider && !s->closed) {
      s->data_deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
    Kick();
  }
  // Builds the field list of a head for nghttp2, names in lower case.
  void BuildFields(int status, const HeaderMap* fields, const ResponseHead* head, bool interim);
  std::vector<nghttp2_nv>& fields() { return nva_; }

 private:
  friend struct Callbacks;

  asio::awaitable<void> ReadLoop(Ref<Http2Connection> self);
  asio::awaitable<void> WriteLoop(Ref<Http2Connection> self);
  asio::awaitable<void> RunHandler(Ref<Http2Connection> self, H2Stream* s);
  // The connection's one timer: the preface, then the first SETTINGS, then
  // the close after a GOAWAY.
  enum class Phase { kPreface, kSettings, kServing, kClosing };
  void ArmTimer(std::chrono::steady_clock::duration after, Phase phase);
  // Reads the client's preface; false when the connection ends instead.
  asio::awaitable<bool> ReadPreface(std::string& rest);
  // Reads and feeds frames until the session wants no more.
  asio::awaitable<void> ReadFrames();
  void AppendOut(const char* p, std::size_t n);
  void AppendSettings(const char* frame, std::size_t n);
  void AppendExternal(const char* p, std::size_t n);
  void Recycle(std::unique_ptr<Chunk> chunk);
  bool Setup();
  // Gathers what the session has to send; false when nothing.
  bool Gather();
  void Feed(const char* data, std::size_t n);

  void OnRequest(H2Stream* s, bool end_stream);
  void EndOfBody(H2Stream* s);
  void Reset(H2Stream* s, std::uint32_t error_code);
  // Hands the requests that the bytes just read completed to handlers,
  // except those the same bytes already reset.
  void DispatchArrived();
  void Dispatch(H2Stream* s);
  // Charges what the stream's fields hold now to the connection's budget;
  // false (the connection ends) when the budget is spent.
  bool ChargeFields(H2Stream* s);
  // Counts a stream reset by the client, or by the server because of it.
  void CountReset();
  // Before a SETTINGS frame takes effect: the widest send window of the
  // open streams, which a new SETTINGS_INITIAL_WINDOW_SIZE moves.
  void NoteSendWindows();
  // After it: false (the connection ends) when that window overflowed.
  bool CheckSendWindows(const nghttp2_settings& settings);
  void StartHandler(H2Stream* s);
  void HandlerDone(H2Stream* s);
  void Forget(H2Stream* s);
  void Retire(std::unique_ptr<Chunk> chunk);
  // Ends everything: the connection is gone.
  void Shutdown();
  // Sends GOAWAY with `error_code` (once) and ends the session.
  void EndSession(std::uint32_t error_code);

  std::unique_ptr<ServerStream> stream_;
  std::string peer_;
  RequestHandler& handler_;
  asio::io_context::executor_type executor_;
  asio::any_io_executor any_executor_{executor_};
  nghttp2_session* session_ = nullptr;
  Event write_wake_;          // set by Kick
  asio::steady_timer timer_;  // preface, then first SETTINGS, then GOAWAY linger
  bool kicked_ = false;
  bool dead_ = false;  // the connection has ended
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool settings_seen_ = false;
  bool settings_acked_ = false;  // the client acknowledged the server's SETTINGS
  bool settings_sent_ = false;
  std::uint32_t open_streams_ = 0;
  bool closing_ = false;  // a GOAWAY for an error went out: close soon
  bool ending_ = false;   // EndSession was called
  std::size_t running_ = 0;
  std::vector<H2Stream*> arrived_;  // complete requests of the bytes being read
  std::deque<H2Stream*> waiting_;
  std::vector<H2Stream*> streams_;  // every live stream, for the shutdown
  std::int32_t last_client_stream_ = 0;
  EarlyClosedStreams early_closed_;
  StreamResetBudget reset_budget_;
  FieldBudget field_budget_;
  // NoteSendWindows' findings for the SETTINGS frame being read.
  std::int64_t widest_send_window_ = 0;
  std::int64_t initial_window_before_ = 0;

  // Output of one write: bytes gathered here, and payloads written from
  // where they are.
  struct Segment {
    const char* external = nullptr;  // nullptr: bytes of out_ at `offset`
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::string out_;
  std::vector<Segment> segments_;
  std::size_t out_total_ = 0;
  bool writing_ = false;
  std::vector<std::unique_ptr<Chunk>> retired_;  // freed when the write completes

  tasks::TaskScope task_{tasks::TaskKind::kConnection};
  std::vector<nghttp2_nv> nva_;
  std::string nv_store_;  // the names (lower case) and values nva_ points to
  Phase phase_ = Phase::kPreface;

  friend class H2Framer;
  friend class H2Body;
  friend struct H2Stream;
};

// ---------------------------------------------------------------------------
// nghttp2 callbacks

H2Stream* StreamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

struct Callbacks {
  static int OnBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    if (hd->type == NGHTTP2_SETTINGS && (hd->flags & NGHTTP2_FLAG_ACK) == 0 && hd->length > 0) {
      conn->NoteSendWindows();
    } else if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) != 0 &&
               hd->stream_id <= conn->last_client_stream_) {
      // HEADERS on an id at or below the newest stream: fine on an open
      // stream (trailers) or on one the server closed early (trailers sent
      // before the client saw the close); on any other id a new request,
      // which would have to take a higher one. nghttp2 drops it without a
      // word, and the client would wait for ever.
      nghttp2_stream* stream = nghttp2_session_find_stream(session, hd->stream_id);
      bool open =
          stream != nullptr && nghttp2_stream_get_state(stream) != NGHTTP2_STREAM_STATE_IDLE;
      if (!open && !conn->early_closed_.Take(hd->stream_id))
        conn->EndSession(NGHTTP2_PROTOCOL_ERROR);
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    conn->last_client_stream_ = std::max(conn->last_client_stream_, frame->hd.stream_id);
    // The stream limit: one stream more is refused, with REFUSED_STREAM
    // while the client may not know the limit yet (it has not acknowledged
    // the server's SETTINGS), with PROTOCOL_ERROR after.
    if (++conn->open_streams_ > Http2Settings::kMaxConcurrentStreams) {
      nghttp2_submit_rst_stream(
          session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
          conn->settings_acked_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_REFUSED_STREAM);
      conn->early_closed_.Remember(frame->hd.stream_id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    H2Stream* s = StreamPool::Get(conn, frame->hd.stream_id);
    conn->streams_.push_back(s);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
    return 0;
  }

  static std::string_view Text(nghttp2_rcbuf* buf) {
    nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
    return {reinterpret_cast<const char*>(v.base), v.len};
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                      nghttp2_rcbuf* value, std::uint8_t, void*) {
    H2Stream* s = StreamOf(session, frame->hd.stream_id);
    if (s == nullptr)
      return 0;
    // The decoder hands out an entry of its table in the same buffer each
    // time it is referred to: the buffer is the key that lets the request
    // store the bytes once.
    Http2RequestHead::FieldKeys keys{name, value};
    if (s->head_done) {
      s->head.AddTrailerField(Text(name), Text(value), keys);
    } else {
      s->head.AddField(Text(name), Text(value), keys);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
          conn->settings_acked_ = true;
        else
          conn->CheckSendWindows(frame->settings);
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !conn->settings_seen_) {
          conn->settings_seen_ = true;
          conn->phase_ = Http2Connection::Phase::kServing;
          conn->timer_.cancel();
        }
        break;
      case NGHTTP2_PRIORITY:
        // Priorities are accepted and ignored: every stream keeps its turn.
        ResetPriority(session, frame->hd.stream_id);
        break;
      case NGHTTP2_RST_STREAM:
        conn->CountReset();
        break;
      case NGHTTP2_HEADERS: {
        if (frame->hd.flags & NGHTTP2_FLAG_PRIORITY)
          ResetPriority(session, frame->hd.stream_id);
        H2Stream* s = StreamOf(session, frame->hd.stream_id);
        if (s == nullptr)
          break;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!s->head_done) {
          s->head_done = true;
          if (end)
            s->body.ended = true;
          conn->OnRequest(s, end);
        } else if (!conn->ChargeFields(s)) {
          break;
        } else if (s->head.trailers_malformed() || !end) {
          conn->Reset(s, NGHTTP2_PROTOCOL_ERROR);
        } else {
          conn->EndOfBody(s);
        }
        break;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (H2Stream* s = StreamOf(session, frame->hd.stream_id))
            conn->EndOfBody(s);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static void ResetPriority(nghttp2_session* session, std::int32_t id) {
    nghttp2_priority_spec priority;
    nghttp2_priority_spec_default_init(&priority);
    nghttp2_session_change_stream_priority(session, id, &priority);
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    H2Stream* s = StreamOf(session, id);
    if (s != nullptr) {
      // More data than the declared length makes the request malformed.
      s->data_received += static_cast<std::int64_t>(len);
      std::int64_t declared = s->head.content_length();
      if (declared >= 0 && s->data_received > declared) {
        nghttp2_session_consume(session, id, len);
        conn->Reset(s, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
    }
    if (s == nullptr || s->body.closed || !s->served()) {
      // Nobody will read it: the window opens again at once.
      nghttp2_session_consume(session, id, len);
      conn->Kick();
      return 0;
    }
    s->body.Append(data, len);
    s->Wake();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t error_code,
                           void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    if ((id & 1) != 0 && conn->open_streams_ > 0)
      --conn->open_streams_;
    H2Stream* s = StreamOf(session, id);
    if (s == nullptr)
      return 0;
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    s->closed = true;
    if (error_code != NGHTTP2_NO_ERROR || !s->out_end)
      s->reset = true;
    if (!s->body.ended)
      conn->early_closed_.Remember(id);
    s->context.Cancel();
    s->Wake();
    // A request still waiting for a handler keeps its place (and counts as
    // waiting) until its turn comes; then it is dropped.
    if (!s->served())
      conn->Forget(s);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Log("http2: server connection error from " + conn->peer_ +
          ": connection error: " + ErrorCodeName(frame->goaway.error_code));
      // Closed once the GOAWAY is written, within a second in any case.
      conn->closing_ = true;
      conn->ArmTimer(kGoAwayLinger, Http2Connection::Phase::kClosing);
    }
    // A reset for what the client sent; not the server's own failures
    // (INTERNAL_ERROR) nor a stop to a body no longer needed (NO_ERROR).
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_NO_ERROR &&
        frame->rst_stream.error_code != NGHTTP2_INTERNAL_ERROR) {
      conn->CountReset();
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // The answer is complete while the client still sends its body: it
      // is asked to stop, without an error.
      H2Stream* s = StreamOf(session, frame->hd.stream_id);
      if (s != nullptr && !s->body.ended)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // A frame nghttp2 gave up on: an answer's head or trailers too large for
  // it, say. Without its head or its end the stream would wait for ever.
  static int OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int error,
                            void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    H2Stream* s = frame->hd.stream_id == 0 ? nullptr : StreamOf(session, frame->hd.stream_id);
    if (s == nullptr || s->closed || error == NGHTTP2_ERR_STREAM_CLOSED ||
        error == NGHTTP2_ERR_STREAM_CLOSING || error == NGHTTP2_ERR_SESSION_CLOSING) {
      return 0;  // the stream is gone anyway
    }
    std::string line = "http2: server: stream ";
    AppendDecimal(line, s->id);
    line += " of " + conn->peer_ + " reset: a " + FrameTypeName(frame->hd.type) +
            " frame could not be sent: ";
    line +=
        error == NGHTTP2_ERR_FRAME_SIZE_ERROR ? "header block too large" : nghttp2_strerror(error);
    Log(line);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static ssize_t ReadData(nghttp2_session* session, std::int32_t id, std::uint8_t*,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    if (s->out_bytes == 0) {
      if (!s->out_end) {
        s->data_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      SubmitTrailers(session, s, flags);
      return 0;
    }
    Chunk& front = *s->out.front();
    std::size_t n = std::min(length, front.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->out_end && n == s->out_bytes) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      SubmitTrailers(session, s, flags);
    }
    (void)id;
    return static_cast<ssize_t>(n);
  }

  static void SubmitTrailers(nghttp2_session* session, H2Stream* s, std::uint32_t* flags) {
    if (s->trailers == nullptr || s->trailers->empty())
      return;
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    s->conn->BuildFields(0, s->trailers, nullptr, false);
    std::vector<nghttp2_nv>& nva = s->conn->fields();
    nghttp2_submit_trailer(session, s->id, nva.data(), nva.size());
  }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                      std::size_t length, nghttp2_data_source* source, void* user) {
    auto* conn = static_cast<Http2Connection*>(user);
    auto* s = static_cast<H2Stream*>(source->ptr);
    auto append = [&](const char* p, std::size_t n) { conn->AppendOut(p, n); };
    append(reinterpret_cast<const char*>(framehd), 9);
    if (frame->data.padlen > 0) {
      char pad_length = static_cast<char>(frame->data.padlen - 1);
      append(&pad_length, 1);
    }
    std::size_t left = length;
    while (left > 0) {
      Chunk& front = *s->out.front();
      std::size_t n = std::min(left, front.size());
      const char* p = front.data.get() + front.begin;
      if (n < kCopyPayloadBelow) {
        conn->AppendOut(p, n);
      } else {
        conn->AppendExternal(p, n);
      }
      front.begin += n;
      s->out_bytes -= n;
      left -= n;
      if (front.size() == 0) {
        conn->Retire(std::move(s->out.front()));
        s->out.pop_front();
      }
    }
    if (frame->data.padlen > 1) {
      std::string zeros(frame->data.padlen - 1, '\0');
      append(zeros.data(), zeros.size());
    }
    if (s->out_bytes < kStreamQueueLimit)
      s->Wake();
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Http2Connection

Http2Connection::~Http2Connection() {
  if (session_ != nullptr)
    nghttp2_session_del(session_);
  for (H2Stream* s : streams_)
    delete s;
}

bool Http2Connection::Setup() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_header_callback2(cb, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &Callbacks::OnFrameNotSend);
  nghttp2_session_callbacks_set_send_data_callback(cb, &Callbacks::SendData);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The preface is read and checked here, before the session sees bytes.
  nghttp2_option_set_no_recv_client_magic(opt, 1);
  // Request fields are checked here (Http2RequestHead): some that the
  // library would reset the stream for are answered 400 instead.
  nghttp2_option_set_no_http_messaging(opt, 1);
  // Windows open again as handlers read, so an unread body cannot grow
  // without bound.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, kMaxQueuedControlFrames);
  // Enough CONTINUATION frames for the largest header list in 16 KiB frames.
  nghttp2_option_set_max_continuations(opt, Http2Settings::kMaxHeaderListSize / 16384 + 2);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxSentHeaderBlock);
  // Resets are counted here, those of the client with those of the server
  // (CountReset): the library's own count of the client's is lifted.
  nghttp2_option_set_stream_reset_rate_limit(opt, std::uint64_t{1} << 62, std::uint64_t{1} << 30);

  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0)
    return false;
  // MAX_CONCURRENT_STREAMS is left out here and put into the frame as it
  // goes out (Gather): nghttp2 would answer a stream over the limit with a
  // connection error once the client acknowledged it, where a refusal of
  // that one stream is enough. The limit is kept by OnBeginHeaders.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, Http2Settings::kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Http2Settings::kMaxHeaderListSize},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, Http2Settings::kHeaderTableSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, Http2Settings::kInitialWindowSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection's receive window from 65535 to 1 MiB.
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                               Http2Settings::kInitialWindowSize - 65535);
  return true;
}

void Http2Connection::Start() {
  // A connection that HTTP/2 may not run on: its TLS is too old, or its
  // suite too weak. Refused before anything else is said.
  if (const TlsState* tls = stream_->tls_state(); tls != nullptr) {
    std::string refusal;
    if (tls->version < 0x0303) {
      refusal = "TLS version too low";
    } else if (tls->version == 0x0303 && IsProhibitedHttp2Suite(tls->cipher_suite)) {
      refusal = "Prohibited TLS 1.2 Cipher Suite: ";
      AppendHexLower(refusal, tls->cipher_suite);
    }
    if (!refusal.empty()) {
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
  if (!Setup()) {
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

asio::awaitable<bool> Http2Connection::ReadPreface(std::string& rest) {
  char buf[512];
  while (rest.size() < kClientPreface.size()) {
    IoResult r = co_await stream_->ReadSome(std::span<char>(buf, sizeof buf));
    if (r.ec || r.n == 0 || dead_)
      co_return false;
    rest.append(buf, r.n);
    std::size_t have = std::min(rest.size(), kClientPreface.size());
    if (std::string_view(rest).substr(0, have) != kClientPreface.substr(0, have)) {
      Log("http2: server: error reading preface from client " + peer_ +
          ": invalid connection preface " + Quote(std::string_view(rest).substr(0, have)));
      co_return false;
    }
  }
  rest.erase(0, kClientPreface.size());
  co_return true;
}

void Http2Connection::Feed(const char* data, std::size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
  if (rv < 0) {
    // Too many frames of the server's own waiting, or a failure of this
    // side: closed at once, without a GOAWAY.
    Log(std::string("http2: server closing client connection: ") +
        (rv == NGHTTP2_ERR_FLOODED ? "too many frames queued for the client"
                                   : nghttp2_strerror(static_cast<int>(rv))));
    Shutdown();
    return;
  }
  DispatchArrived();
  Kick();
}

asio::awaitable<void> Http2Connection::ReadLoop([[maybe_unused]] Ref<Http2Connection> self) {
  ArmTimer(kPrefaceTimeout, Phase::kPreface);
  std::string rest;
  if (co_await ReadPreface(rest)) {
    // The first frame, a SETTINGS, within two seconds of the preface.
    if (!settings_seen_)
      ArmTimer(kSettingsTimeout, Phase::kSettings);
    if (!rest.empty())
      Feed(rest.data(), rest.size());
    co_await ReadFrames();
  }
  reader_done_ = true;
  if (!closing_)
    Shutdown();
}

// Frame read buffers, left to the next connection of the thread.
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

asio::awaitable<void> Http2Connection::ReadFrames() {
  std::unique_ptr<char[]> buf = ReadBuffers::Take();
  std::span<char> space(buf.get(), kReadBufferSize);
  while (!dead_ && nghttp2_session_want_read(session_)) {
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
}

void Http2Connection::AppendOut(const char* p, std::size_t n) {
  if (!segments_.empty() && segments_.back().external == nullptr &&
      segments_.back().offset + segments_.back().size == out_.size()) {
    segments_.back().size += n;
  } else {
    segments_.push_back({nullptr, out_.size(), n});
  }
  out_.append(p, n);
  out_total_ += n;
}

void Http2Connection::AppendExternal(const char* p, std::size_t n) {
  segments_.push_back({p, 0, n});
  out_total_ += n;
}

void Http2Connection::AppendSettings(const char* frame, std::size_t n) {
  // The session's first frame is its SETTINGS, with MAX_FRAME_SIZE first:
  // MAX_CONCURRENT_STREAMS goes in second place.
  constexpr std::size_t kEntry = 6;
  std::string_view bytes(frame, n);
  std::size_t length = (static_cast<unsigned char>(bytes[0]) << 16) |
                       (static_cast<unsigned char>(bytes[1]) << 8) |
                       static_cast<unsigned char>(bytes[2]);
  if (n < 9 + length || bytes[3] != NGHTTP2_SETTINGS || length < kEntry) {
    AppendOut(frame, n);
    return;
  }
  std::string patched;
  std::size_t new_length = length + kEntry;
  patched.push_back(static_cast<char>(new_length >> 16));
  patched.push_back(static_cast<char>(new_length >> 8));
  patched.push_back(static_cast<char>(new_length));
  patched.append(bytes.substr(3, 6));
  patched.append(bytes.substr(9, kEntry));
  std::uint32_t limit = Http2Settings::kMaxConcurrentStreams;
  const char entry[kEntry] = {0,
                              static_cast<char>(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
                              static_cast<char>(limit >> 24),
                              static_cast<char>(limit >> 16),
                              static_cast<char>(limit >> 8),
                              static_cast<char>(limit)};
  patched.append(entry, kEntry);
  patched.append(bytes.substr(9 + kEntry));
  AppendOut(patched.data(), patched.size());
}

bool Http2Connection::Gather() {
  while (out_total_ < kWriteBatch && !dead_) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Log(std::string("http2: server closing client connection: ") +
          nghttp2_strerror(static_cast<int>(n)));
      Shutdown();
      return false;
    }
    if (n == 0)
      break;
    if (!settings_sent_) {
      settings_sent_ = true;
      AppendSettings(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      continue;
    }
    AppendOut(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out_total_ > 0 && !dead_;
}

asio::awaitable<void> Http2Connection::WriteLoop([[maybe_unused]] Ref<Http2Connection> self) {
  std::vector<asio::const_buffer> bufs;
  while (!dead_) {
    kicked_ = false;
    if (!Gather()) {
      if (dead_)
        break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // Both sides are done with the session.
        break;
      }
      // Nothing to send: an idle connection keeps no send buffers.
      if (out_.capacity() > kIdleSendBuffer) {
        std::string().swap(out_);
        std::vector<Segment>().swap(segments_);
        std::vector<asio::const_buffer>().swap(bufs);
      }
      while (!kicked_ && !dead_)
        co_await write_wake_.Wait();
      continue;
    }
    bufs.clear();
    for (const Segment& seg : segments_) {
      const char* p = seg.external != nullptr ? seg.external : out_.data() + seg.offset;
      bufs.emplace_back(p, seg.size);
    }
    writing_ = true;
    IoResult r = co_await stream_->Write(std::span<const asio::const_buffer>(bufs));
    writing_ = false;
    out_.clear();
    segments_.clear();
    out_total_ = 0;
    for (std::unique_ptr<Chunk>& c : retired_)
      Recycle(std::move(c));
    retired_.clear();
    if (r.ec)
      break;
    if (closing_) {
      // The GOAWAY for an error is out: the connection ends.
      stream_->ShutdownSend();
      break;
    }
  }
  writer_done_ = true;
  Shutdown();
}

void Http2Connection::Shutdown() {
  if (dead_)
    return;
  dead_ = true;
  stream_->Close();
  write_wake_.Set();
  timer_.cancel();
  std::vector<H2Stream*> live = streams_;
  for (H2Stream* s : live) {
    if (!s->closed) {
      s->closed = true;
      s->reset = true;
      s->context.Cancel();
      s->Wake();
    }
    s->arrived = false;  // left to the destructor
    if (s->queued) {
      s->queued = false;
      Forget(s);
    }
  }
  arrived_.clear();
  waiting_.clear();
}

void Http2Connection::EndSession(std::uint32_t error_code) {
  if (ending_)
    return;
  ending_ = true;
  nghttp2_session_terminate_session(session_, error_code);
  Kick();
}

void Http2Connection::Retire(std::unique_ptr<Chunk> chunk) {
  if (writing_ || !segments_.empty()) {
    retired_.push_back(std::move(chunk));
  } else {
    Recycle(std::move(chunk));
  }
}

void Http2Connection::Recycle(std::unique_ptr<Chunk> chunk) {
  ChunkPool::Put(std::move(chunk));
}

Chunk& Http2Connection::TailChunk(H2Stream* s) {
  if (s->out.empty() || s->out.back()->room() == 0)
    s->out.push_back(ChunkPool::Get(kChunkSize));
  return *s->out.back();
}

void Http2Connection::Enqueue(H2Stream* s, std::string_view bytes) {
  while (!bytes.empty()) {
    if (s->out.empty() || s->out.back()->room() == 0)
      s->out.push_back(ChunkPool::Get(bytes.size()));
    Chunk& c = *s->out.back();
    std::size_t n = std::min(c.room(), bytes.size());
    std::memcpy(c.data.get() + c.end, bytes.data(), n);
    c.end += n;
    s->out_bytes += n;
    bytes.remove_prefix(n);
  }
}

void Http2Connection::Forget(H2Stream* s) {
  std::erase(streams_, s);
  field_budget_.Release(s->field_bytes_charged);
  // Send-queue chunks may still be referenced by a write in flight.
  for (std::unique_ptr<Chunk>& c : s->out)
    Retire(std::move(c));
  StreamPool::Put(s);
}

void Http2Connection::OnRequest(H2Stream* s, bool end_stream) {
  s->outcome = s->head.Finish(end_stream);
  if (!ChargeFields(s))
    return;
  if (s->outcome == Http2RequestHead::Outcome::kMalformed) {
    Reset(s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  Request& req = s->request;
  req.remote_addr = peer_;
  req.tls = stream_->tls_state();
  req.read_sequence = CurrentReadSequence();
  req.context = &s->context;
  req.body = &s->body;
  s->body.wants_continue = s->head.expects_continue();
  // Not started yet: DATA that follows in the same bytes may contradict
  // the head (a body longer than declared), and then no handler, no
  // backend and no log sees the request.
  s->arrived = true;
  arrived_.push_back(s);
}

void Http2Connection::DispatchArrived() {
  for (H2Stream* s : arrived_) {
    s->arrived = false;
    if (s->closed) {
      Forget(s);
    } else if (!s->reset_sent && !dead_) {
      Dispatch(s);
    }
    // A stream being reset is forgotten when its reset has gone out.
  }
  arrived_.clear();
}

bool Http2Connection::ChargeFields(H2Stream* s) {
  std::size_t bytes = s->head.field_bytes();
  bool within = field_budget_.Charge(bytes - s->field_bytes_charged);
  s->field_bytes_charged = bytes;
  if (!within)
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
  return within;
}

void Http2Connection::CountReset() {
  if (!reset_budget_.Spend(StreamResetBudget::Clock::now()))
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Connection::NoteSendWindows() {
  widest_send_window_ = 0;
  for (const H2Stream* s : streams_) {
    if (!s->closed) {
      widest_send_window_ = std::max<std::int64_t>(
          widest_send_window_, nghttp2_session_get_stream_remote_window_size(session_, s->id));
    }
  }
  initial_window_before_ =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

bool Http2Connection::CheckSendWindows(const nghttp2_settings& settings) {
  // Each new initial window moves every stream's window by its difference
  // to the one before; nghttp2 resets a stream whose window overflows,
  // where the whole connection is in error (RFC 9113, section 6.9.2).
  for (std::size_t i = 0; i < settings.niv; ++i) {
    if (settings.iv[i].settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE &&
        widest_send_window_ + settings.iv[i].value - initial_window_before_ >
            NGHTTP2_MAX_WINDOW_SIZE) {
      EndSession(NGHTTP2_FLOW_CONTROL_ERROR);
      return false;
    }
  }
  return true;
}

void Http2Connection::EndOfBody(H2Stream* s) {
  std::int64_t declared = s->head.content_length();
  if (declared >= 0 && s->data_received != declared) {
    Reset(s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  s->body.ended = true;
  s->Wake();
}

void Http2Connection::Reset(H2Stream* s, std::uint32_t error_code) {
  s->reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, error_code);
  Kick();
}

void Http2Connection::Dispatch(H2Stream* s) {
  if (running_ < kMaxRunningHandlers) {
    StartHandler(s);
    return;
  }
  if (waiting_.size() > kMaxWaitingHandlers) {
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  s->queued = true;
  waiting_.push_back(s);
}

void Http2Connection::StartHandler(H2Stream* s) {
  s->running = true;
  ++running_;
  asio::co_spawn(executor_, RunHandler(Ref<Http2Connection>(this), s),
                 LogEscapedFailure{"http2: stream task"});
}

asio::awaitable<void> Http2Connection::RunHandler([[maybe_unused]] Ref<Http2Connection> self,
                                                  H2Stream* s) {
  Request& req = s->request;
  ResponseCore& w = s->writer;
  w.Start(req.method == "HEAD", &s->context);
  tasks::TaskScope exchange(tasks::TaskKind::kExchange);
  exchange.Describe(&req.method, &req.target);
  tasks::TraceSpan request_span("request", req.context, req.method, req.target);
  auto in_handler = exchange.Wait("in handler");
  bool ok = true;
  using Outcome = Http2RequestHead::Outcome;
  if (s->outcome == Outcome::kTooLarge) {
    co_await w.WriteStatus(431, std::source_location::current());
    (void)co_await w.WriteBody(
        std::string_view("<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"),
        std::source_location::current());
  } else if (s->outcome == Outcome::kConnectionSpecific) {
    co_await WriteTextError(
        w, "request header " + Quote(s->head.refused_field()) + " is not valid in HTTP/2", 400);
  } else if (s->outcome == Outcome::kBadTe) {
    co_await WriteTextError(w, R"(request header "TE" may only be "trailers" in HTTP/2)", 400);
  } else if (s->outcome == Outcome::kBadRequest) {
    // The answer the HTTP/1 reader gives to the same request.
    HeadError error = s->head.bad_request();
    w.Header().SetCanonical("Content-Type", "text/plain; charset=utf-8");
    co_await w.WriteStatus(EarlyAnswerCode(error), std::source_location::current());
    (void)co_await w.WriteBody(std::string_view(EarlyAnswerBody(error)),
                               std::source_location::current());
  } else {
    ok = co_await ServeRequest(handler_, req, w, peer_);
  }
  s->context.Cancel();
  if (ok) {
    co_await w.Finish();
  } else if (!s->closed && !dead_) {
    // An aborted or failed answer: the stream is reset.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    Kick();
  }
  HandlerDone(s);
}

void Http2Connection::HandlerDone(H2Stream* s) {
  s->running = false;
  --running_;
  // What the handler left unread is dropped, and the window opens again.
  s->body.closed = true;
  Consume(s->id, s->body.DropUnread());
  if (s->closed)
    Forget(s);
  while (running_ < kMaxRunningHandlers && !waiting_.empty() && !dead_) {
    H2Stream* next = waiting_.front();
    waiting_.pop_front();
    next->queued = false;
    if (next->closed) {
      Forget(next);
      continue;
    }
    StartHandler(next);
  }
  Kick();
}

void Http2Connection::BuildFields(int status, const HeaderMap* fields, const ResponseHead* head,
                                  bool interim) {
  nva_.clear();
  nv_store_.clear();
  // Every name and value the list points to is stored first, so that the
  // storage does not move under the pointers.
  std::size_t need = 64;
  if (fields != nullptr) {
    for (const HeaderMap::Field& f : fields->fields())
      need += f.name.size() + f.value.size();
  }
  nv_store_.reserve(need);
  auto store = [this](std::string_view text) -> std::string_view {
    std::size_t at = nv_store_.size();
    nv_store_.append(text);
    return std::string_view(nv_store_).substr(at, text.size());
  };
  auto add = [this](std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva_.push_back(nv);
  };
  if (status != 0) {
    char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                      static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    add(":status", store(std::string_view(digits, 3)));
  }
  if (fields != nullptr) {
    for (const HeaderMap::Field& f : fields->fields()) {
      std::string_view n = f.name;
      if (!IsToken(n))
        continue;
      if (n == "Connection" || n == "Keep-Alive" || n == "Proxy-Connection" ||
          n == "Transfer-Encoding" || n == "Upgrade" || n == "Te")
        continue;
      if (interim && n == "Content-Length")
        continue;
      if (head != nullptr && ((head->drop_content_length && n == "Content-Length") ||
                              (head->drop_content_type && n == "Content-Type")))
        continue;
      std::size_t at = nv_store_.size();
      nv_store_.resize(at + n.size());
      char* lower = nv_store_.data() + at;
      for (std::size_t i = 0; i < n.size(); ++i)
        lower[i] = ToLowerAscii(n[i]);
      std::string_view name(lower, n.size());
      // Values point into the map (nghttp2 copies them at once); line breaks
      // cannot be sent in a value, so one holding any is copied with blanks.
      std::string_view value = TrimOws(f.value);
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        at = nv_store_.size();
        for (char c : value)
          nv_store_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        value = TrimOws(std::string_view(nv_store_).substr(at, value.size()));
      }
      add(name, value);
    }
  }
  if (head != nullptr) {
    if (head->add_date)
      add("date", store(CurrentHttpDate()));
    if (head->auto_length) {
      std::string digits;
      AppendDecimal(digits, head->length);
      add("content-length", store(digits));
    }
    if (!head->content_type.empty())
      add("content-type", head->content_type);
  }
}

// ---------------------------------------------------------------------------
// H2Framer

bool H2Framer::failed() const {
  return stream_->reset || stream_->conn->dead();
}

asio::awaitable<bool> H2Framer::Push() {
  stream_->conn->ResumeData(stream_);
  co_return !failed();
}

asio::awaitable<void> H2Framer::SendInterim(int code, const HeaderMap& fields) {
  if (failed())
    co_return;
  Http2Connection* conn = stream_->conn;
  conn->BuildFields(code, &fields, nullptr, true);
  std::vector<nghttp2_nv>& nva = conn->fields();
  nghttp2_submit_headers(conn->session(), NGHTTP2_FLAG_NONE, stream_->id, nullptr, nva.data(),
                         nva.size(), nullptr);
  conn->Kick();
  co_return;
}

bool H2Framer::TrySendHead(const ResponseHead& head, std::string_view first) {
  if (failed())
    return true;  // the writes that follow report the failure
  Http2Connection* conn = stream_->conn;
  // The stream ends with the head when nothing can follow it.
  bool ends = head.complete && (head.head_request || !head.body_allowed || first.empty()) &&
              head.trailers->empty();
  conn->BuildFields(head.status, head.fields, &head, false);
  std::vector<nghttp2_nv>& nva = conn->fields();
  if (ends) {
    stream_->out_end = true;
    nghttp2_submit_response(conn->session(), stream_->id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider;
    provider.source.ptr = stream_;
    provider.read_callback = &Callbacks::ReadData;
    stream_->has_provider = true;
    nghttp2_submit_response(conn->session(), stream_->id, nva.data(), nva.size(), &provider);
  }
  conn->Kick();
  return true;
}

bool H2Framer::TrySendBody(std::string_view bytes) {
  if (failed() || stream_->out_bytes + bytes.size() > kStreamQueueLimit)
    return false;
  stream_->conn->Enqueue(stream_, bytes);
  stream_->conn->ResumeData(stream_);
  return true;
}

asio::awaitable<bool> H2Framer::SendBody(std::string_view bytes) {
  // The client's flow-control window holds the queue back; the handler
  // waits while it is full.
  while (!bytes.empty()) {
    if (failed())
      co_return false;
    std::size_t room = kStreamQueueLimit - std::min(kStreamQueueLimit, stream_->out_bytes);
    if (room == 0) {
      co_await stream_->send_room.Wait();
      continue;
    }
    std::size_t take = std::min(room, bytes.size());
    stream_->conn->Enqueue(stream_, bytes.substr(0, take));
    stream_->conn->ResumeData(stream_);
    bytes.remove_prefix(take);
  }
  co_return true;
}

std::span<char> H2Framer::SmallFileBuffer() {
  if (!file_buf_)
    file_buf_ = std::make_unique_for_overwrite<char[]>(kHandlerBufferSize);
  // Shorter than the handler buffer: a body that fills it is streamed.
  return std::span<char>(file_buf_.get(), kHandlerBufferSize - 1);
}

asio::awaitable<Result<std::int64_t>> H2Framer::SendFile(int fd, std::int64_t offset,
                                                         std::int64_t length) {
  // Read straight into the send queue, the one copy the bytes make before
  // the TLS layer.
  Http2Connection* conn = stream_->conn;
  std::int64_t done = 0;
  while (done < length) {
    if (failed())
      co_return Failure();
    if (stream_->out_bytes >= kStreamQueueLimit) {
      co_await stream_->send_room.Wait();
      continue;
    }
    Chunk& c = conn->TailChunk(stream_);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(c.room()), length - done));
    Result<std::size_t> n = PreadSome(fd, c.data.get() + c.end, want, offset + done);
    if (!n)
      co_return n.error();
    c.end += *n;
    stream_->out_bytes += *n;
    done += static_cast<std::int64_t>(*n);
    conn->ResumeData(stream_);
  }
  co_return done;
}

asio::awaitable<bool> H2Framer::End(const HeaderMap& trailers) {
  if (failed())
    co_return false;
  if (!stream_->out_end) {
    stream_->trailers = &trailers;
    stream_->out_end = true;
  }
  stream_->conn->ResumeData(stream_);
  co_return true;
}

// ---------------------------------------------------------------------------
// H2Body

asio::awaitable<Result<std::size_t>> H2Body::Read(std::span<char> buf) {
  for (;;) {
    if (closed)
      co_return Error("http: invalid Read on closed Body");
    if (buf.empty())
      co_return std::size_t{0};
    if (unread() > 0) {
      std::size_t n = std::min(buf.size(), unread());
      std::memcpy(buf.data(), in_.data() + pos_, n);
      pos_ += n;
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      stream_->conn->Consume(stream_->id, n);
      co_return n;
    }
    if (ended)
      co_return std::size_t{0};
    if (stream_->closed || stream_->conn->dead())
      co_return Error("http2: stream closed");
    if (wants_continue) {
      // The client waits for a go-ahead before it sends the body.
      wants_continue = false;
      if (!stream_->writer.wrote_final() && stream_->writer.written() == 0)
        co_await stream_->writer.WriteStatus(100, std::source_location::current());
    }
    co_await stream_->body_ready.Wait();
  }
}

void H2Body::Close() {
  closed = true;
  stream_->conn->Consume(stream_->id, DropUnread());
}

}  // namespace

bool IsProhibitedHttp2Suite(std::uint16_t code) {
  switch (code) {
    case 0xC02B:  // ECDHE-ECDSA-AES128-GCM-SHA256
    case 0xC02F:  // ECDHE-RSA-AES128-GCM-SHA256
    case 0xC02C:  // ECDHE-ECDSA-AES256-GCM-SHA384
    case 0xC030:  // ECDHE-RSA-AES256-GCM-SHA384
    case 0xCCA9:  // ECDHE-ECDSA-CHACHA20-POLY1305
    case 0xCCA8:  // ECDHE-RSA-CHACHA20-POLY1305
      return false;
    default:
      return true;
  }
}

void StartHttp2(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor) {
  // The connection's tasks and its timer's wait hold it from here on.
  Ref<Http2Connection> conn(
      new Http2Connection(std::move(stream), std::move(peer), handler, executor));
  conn->Start();
}

}  // namespace ostrel
