#include "server/http2/session.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread_spares.h"
#include "net/read_sequence.h"
#include "server/http2/session_memory.h"

namespace ostrel {
namespace {

// Requests of one connection in their handlers at once, and waiting.
constexpr std::size_t kMaxRunningHandlers = 250;
constexpr std::size_t kMaxWaitingHandlers = 1000;
// Frames of the server's own (SETTINGS and PING answers, RST_STREAM) that
// may wait to be written before the client counts as flooding.
constexpr std::size_t kMaxQueuedControlFrames = 10000;
// Payloads smaller than this are copied next to their frame header, so that
// small frames share TLS records; larger ones are written from where they
// are.
constexpr std::size_t kCopyPayloadBelow = 2048;
// Output gathered before it is written.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Write buffers larger than this (one a large header block grew) are freed
// rather than left to the next connection.
constexpr std::size_t kMaxKeptOutput = 256 * 1024;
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

Http2Stream* StreamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

std::string_view Text(nghttp2_rcbuf* buf) {
  nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

void ResetPriority(nghttp2_session* session, std::int32_t id) {
  nghttp2_priority_spec priority;
  nghttp2_priority_spec_default_init(&priority);
  nghttp2_session_change_stream_priority(session, id, &priority);
}

}  // namespace

void Http2Stream::Reuse(std::int32_t stream_id) {
  id = stream_id;
  request.Clear();
  head.Reset();
  head_done = false;
  outcome = Http2RequestHead::Outcome::kRequest;
  data_received = 0;
  field_bytes_charged = 0;
  received.Reset();
  out.Clear([](std::unique_ptr<Chunk> c) { ChunkPool::Put(std::move(c)); });
  out_end = data_deferred = has_provider = false;
  trailers = nullptr;
  arrived = running = queued = closed = reset = reset_sent = false;
}

// ---------------------------------------------------------------------------
// Http2Output

namespace {

// The write buffers of connections that have nothing to send, left to the
// next one of the thread; one that grew past kMaxKeptOutput is freed.
struct OutputBuffers {
  std::string bytes;
  std::vector<Http2Output::Segment> segments;
};
using SpareOutput = ThreadSpares<OutputBuffers, 8, Http2Output>;

}  // namespace

void Http2Output::Acquire() {
  acquired_ = true;
  OutputBuffers spare;
  if (SpareOutput::Take(spare)) {
    bytes_.swap(spare.bytes);
    segments_.swap(spare.segments);
  }
}

void Http2Output::Release() {
  if (!acquired_)
    return;
  acquired_ = false;
  OutputBuffers spare;
  spare.bytes.swap(bytes_);
  spare.segments.swap(segments_);
  if (spare.bytes.capacity() <= kMaxKeptOutput)
    SpareOutput::Give(std::move(spare));
}

void Http2Output::Append(const char* p, std::size_t n) {
  if (!acquired_)
    Acquire();
  if (!segments_.empty() && segments_.back().external == nullptr &&
      segments_.back().offset + segments_.back().size == bytes_.size()) {
    segments_.back().size += n;
  } else {
    segments_.push_back({nullptr, bytes_.size(), n});
  }
  bytes_.append(p, n);
  total_ += n;
}

void Http2Output::AppendExternal(const char* p, std::size_t n) {
  if (!acquired_)
    Acquire();
  segments_.push_back({p, 0, n});
  total_ += n;
}

void Http2Output::Clear() {
  bytes_.clear();
  segments_.clear();
  total_ = 0;
}

// ---------------------------------------------------------------------------
// nghttp2 callbacks

struct Http2Callbacks {
  static Http2Session& SessionOf(void* user) { return *static_cast<Http2Session*>(user); }

  static int OnBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    Http2Session& conn = SessionOf(user);
    if (hd->type == NGHTTP2_SETTINGS && (hd->flags & NGHTTP2_FLAG_ACK) == 0 && hd->length > 0) {
      conn.NoteSendWindows();
    } else if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) != 0 &&
               hd->stream_id <= conn.last_client_stream_) {
      // HEADERS on an id at or below the newest stream: fine on an open
      // stream (trailers) or on one the server closed early (trailers sent
      // before the client saw the close); on any other id a new request,
      // which would have to take a higher one. nghttp2 drops it without a
      // word, and the client would wait for ever.
      nghttp2_stream* stream = nghttp2_session_find_stream(session, hd->stream_id);
      bool open =
          stream != nullptr && nghttp2_stream_get_state(stream) != NGHTTP2_STREAM_STATE_IDLE;
      if (!open && !conn.early_closed_.Take(hd->stream_id))
        conn.EndSession(NGHTTP2_PROTOCOL_ERROR);
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session& conn = SessionOf(user);
    if (frame->hd.type != NGHTTP2_HEADERS)
      return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      conn.headers_stream_ = StreamOf(session, frame->hd.stream_id);  // trailers
      return 0;
    }
    conn.last_client_stream_ = std::max(conn.last_client_stream_, frame->hd.stream_id);
    // The stream limit: one stream more is refused, with REFUSED_STREAM
    // while the client may not know the limit yet (it has not acknowledged
    // the server's SETTINGS), with PROTOCOL_ERROR after.
    if (++conn.open_streams_ > Http2Settings::kMaxConcurrentStreams) {
      nghttp2_submit_rst_stream(
          session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
          conn.settings_acked_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_REFUSED_STREAM);
      conn.early_closed_.Remember(frame->hd.stream_id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Http2Stream* s = conn.owner_.NewStream(frame->hd.stream_id);
    conn.streams_.push_back(s);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
    conn.headers_stream_ = s;
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                      nghttp2_rcbuf* value, std::uint8_t, void* user) {
    // The fields of a block come one after another: the stream is the one
    // its HEADERS frame began.
    Http2Stream* s = SessionOf(user).headers_stream_;
    if (s == nullptr || s->id != frame->hd.stream_id)
      s = StreamOf(session, frame->hd.stream_id);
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
    Http2Session& conn = SessionOf(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
          conn.settings_acked_ = true;
        else
          conn.CheckSendWindows(frame->settings);
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !conn.settings_seen_) {
          conn.settings_seen_ = true;
          conn.owner_.SettingsReceived();
        }
        break;
      case NGHTTP2_PRIORITY:
        // Priorities are accepted and ignored: every stream keeps its turn.
        ResetPriority(session, frame->hd.stream_id);
        break;
      case NGHTTP2_RST_STREAM:
        conn.CountReset();
        break;
      case NGHTTP2_HEADERS: {
        if (frame->hd.flags & NGHTTP2_FLAG_PRIORITY)
          ResetPriority(session, frame->hd.stream_id);
        Http2Stream* s = StreamOf(session, frame->hd.stream_id);
        if (s == nullptr)
          break;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!s->head_done) {
          s->head_done = true;
          if (end)
            s->received.ended = true;
          conn.OnRequest(s, end);
        } else if (!conn.ChargeFields(s)) {
          break;
        } else if (s->head.trailers_malformed() || !end) {
          conn.Reset(s, NGHTTP2_PROTOCOL_ERROR);
        } else {
          conn.EndOfBody(s);
        }
        break;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (Http2Stream* s = StreamOf(session, frame->hd.stream_id))
            conn.EndOfBody(s);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    Http2Session& conn = SessionOf(user);
    Http2Stream* s = StreamOf(session, id);
    if (s != nullptr) {
      // More data than the declared length makes the request malformed.
      s->data_received += static_cast<std::int64_t>(len);
      std::int64_t declared = s->head.content_length();
      if (declared >= 0 && s->data_received > declared) {
        nghttp2_session_consume(session, id, len);
        conn.Reset(s, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
    }
    if (s == nullptr || s->received.closed || !s->served()) {
      // Nobody will read it: the window opens again at once.
      nghttp2_session_consume(session, id, len);
      conn.owner_.WantWrite();
      return 0;
    }
    s->received.Append(data, len);
    conn.owner_.WakeStream(s);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t error_code,
                           void* user) {
    Http2Session& conn = SessionOf(user);
    if ((id & 1) != 0 && conn.open_streams_ > 0)
      --conn.open_streams_;
    Http2Stream* s = StreamOf(session, id);
    if (s == nullptr)
      return 0;
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    s->closed = true;
    if (error_code != NGHTTP2_NO_ERROR || !s->out_end)
      s->reset = true;
    if (!s->received.ended)
      conn.early_closed_.Remember(id);
    conn.owner_.StreamClosed(s);
    // A request still waiting for a handler keeps its place (and counts as
    // waiting) until its turn comes; then it is dropped.
    if (!s->served())
      conn.Forget(s);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session& conn = SessionOf(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Log("http2: server connection error from " + conn.peer_ +
          ": connection error: " + ErrorCodeName(frame->goaway.error_code));
      conn.owner_.GoingAway();
    }
    // A reset for what the client sent; not the server's own failures
    // (INTERNAL_ERROR) nor a stop to a body no longer needed (NO_ERROR).
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_NO_ERROR &&
        frame->rst_stream.error_code != NGHTTP2_INTERNAL_ERROR) {
      conn.CountReset();
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // The answer is complete while the client still sends its body: it
      // is asked to stop, without an error.
      Http2Stream* s = StreamOf(session, frame->hd.stream_id);
      if (s != nullptr && !s->received.ended)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // A frame nghttp2 gave up on: an answer's head or trailers too large for
  // it, say. Without its head or its end the stream would wait for ever.
  static int OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int error,
                            void* user) {
    Http2Session& conn = SessionOf(user);
    Http2Stream* s = frame->hd.stream_id == 0 ? nullptr : StreamOf(session, frame->hd.stream_id);
    if (s == nullptr || s->closed || error == NGHTTP2_ERR_STREAM_CLOSED ||
        error == NGHTTP2_ERR_STREAM_CLOSING || error == NGHTTP2_ERR_SESSION_CLOSING) {
      return 0;  // the stream is gone anyway
    }
    std::string line = "http2: server: stream ";
    AppendDecimal(line, s->id);
    line += " of " + conn.peer_ + " reset: a " + FrameTypeName(frame->hd.type) +
            " frame could not be sent: ";
    line +=
        error == NGHTTP2_ERR_FRAME_SIZE_ERROR ? "header block too large" : nghttp2_strerror(error);
    Log(line);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static ssize_t ReadData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    Http2Session& conn = SessionOf(user);
    auto* s = static_cast<Http2Stream*>(source->ptr);
    if (s->out.empty()) {
      if (!s->out_end) {
        s->data_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      conn.SubmitTrailers(s, flags);
      return 0;
    }
    std::size_t n = std::min(length, s->out.Front().size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->out_end && n == s->out.bytes()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      conn.SubmitTrailers(s, flags);
    }
    return static_cast<ssize_t>(n);
  }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                      std::size_t length, nghttp2_data_source* source, void* user) {
    Http2Session& conn = SessionOf(user);
    Http2Output& out = conn.output_;
    auto* s = static_cast<Http2Stream*>(source->ptr);
    out.Append(reinterpret_cast<const char*>(framehd), 9);
    if (frame->data.padlen > 0) {
      char pad_length = static_cast<char>(frame->data.padlen - 1);
      out.Append(&pad_length, 1);
    }
    std::size_t left = length;
    while (left > 0) {
      std::string_view front = s->out.Front();
      std::size_t n = std::min(left, front.size());
      if (n < kCopyPayloadBelow) {
        out.Append(front.data(), n);
      } else {
        out.AppendExternal(front.data(), n);
      }
      s->out.Drop(n, [&](std::unique_ptr<Chunk> c) { conn.Retire(std::move(c)); });
      left -= n;
    }
    if (frame->data.padlen > 1) {
      std::string zeros(frame->data.padlen - 1, '\0');
      out.Append(zeros.data(), zeros.size());
    }
    if (s->out.bytes() < kStreamQueueLimit)
      conn.owner_.WakeStream(s);
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Http2Session

void Http2Session::EarlyClosedStreams::Remember(std::int32_t id) {
  if (ids_.size() < kRememberedEarlyCloses) {
    ids_.push_back(id);
    return;
  }
  ids_[next_] = id;
  next_ = (next_ + 1) % ids_.size();
}

bool Http2Session::EarlyClosedStreams::Take(std::int32_t id) {
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end())
    return false;
  *it = 0;
  return true;
}

Http2Session::Http2Session(Owner& owner, const std::string& peer) : owner_(owner), peer_(peer) {}

Http2Session::~Http2Session() {
  if (session_ != nullptr)
    nghttp2_session_del(session_);
}

bool Http2Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Http2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Http2Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_header_callback2(cb, &Http2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Http2Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &Http2Callbacks::OnFrameNotSend);
  nghttp2_session_callbacks_set_send_data_callback(cb, &Http2Callbacks::SendData);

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

  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, Http2SessionMemory());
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

bool Http2Session::FeedPreface(const char*& data, std::size_t& n) {
  std::size_t take = std::min(n, kClientPreface.size() - preface_read_);
  if (std::string_view(data, take) != kClientPreface.substr(preface_read_, take)) {
    // What came so far, the bytes that differ included.
    std::string seen(kClientPreface.substr(0, preface_read_));
    seen.append(data, take);
    Log("http2: server: error reading preface from client " + peer_ +
        ": invalid connection preface " + Quote(seen));
    return false;
  }
  preface_read_ += take;
  data += take;
  n -= take;
  if (preface_read_ == kClientPreface.size())
    owner_.PrefaceRead();
  return true;
}

bool Http2Session::Feed(const char* data, std::size_t n) {
  if (closed_)
    return false;
  if (preface_read_ < kClientPreface.size()) {
    if (!FeedPreface(data, n))
      return false;
    if (n == 0)
      return true;
  }
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
  if (rv < 0) {
    // Too many frames of the server's own waiting, or a failure of this
    // side: closed at once, without a GOAWAY.
    Log(std::string("http2: server closing client connection: ") +
        (rv == NGHTTP2_ERR_FLOODED ? "too many frames queued for the client"
                                   : nghttp2_strerror(static_cast<int>(rv))));
    return false;
  }
  DispatchArrived();
  owner_.WantWrite();
  return true;
}

void Http2Session::AppendSettings(const char* frame, std::size_t n) {
  // The session's first frame is its SETTINGS, with MAX_FRAME_SIZE first:
  // MAX_CONCURRENT_STREAMS goes in second place.
  constexpr std::size_t kEntry = 6;
  std::string_view bytes(frame, n);
  std::size_t length = (static_cast<unsigned char>(bytes[0]) << 16) |
                       (static_cast<unsigned char>(bytes[1]) << 8) |
                       static_cast<unsigned char>(bytes[2]);
  if (n < 9 + length || bytes[3] != NGHTTP2_SETTINGS || length < kEntry) {
    output_.Append(frame, n);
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
  output_.Append(patched.data(), patched.size());
}

Http2Session::GatherResult Http2Session::Gather() {
  while (output_.size() < kWriteBatch && !closed_) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Log(std::string("http2: server closing client connection: ") +
          nghttp2_strerror(static_cast<int>(n)));
      return GatherResult::kFailed;
    }
    if (n == 0)
      break;
    if (!settings_sent_) {
      settings_sent_ = true;
      AppendSettings(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      continue;
    }
    output_.Append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (closed_)
    return GatherResult::kFailed;
  if (output_.empty()) {
    // Nothing to send: an idle connection keeps no send buffers.
    output_.Release();
    return GatherResult::kNothing;
  }
  return GatherResult::kSome;
}

void Http2Session::WriteDone() {
  output_.Clear();
  for (std::unique_ptr<Chunk>& c : retired_)
    ChunkPool::Put(std::move(c));
  retired_.clear();
  for (Http2Stream* s : retired_streams_)
    owner_.ForgetStream(s);
  retired_streams_.clear();
}

bool Http2Session::Finished() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

bool Http2Session::WantsRead() const {
  return !closed_ && nghttp2_session_want_read(session_);
}

void Http2Session::Close() {
  if (closed_)
    return;
  closed_ = true;
  std::vector<Http2Stream*> live = streams_;
  for (Http2Stream* s : live) {
    if (!s->closed) {
      s->closed = true;
      s->reset = true;
      owner_.StreamClosed(s);
    }
    s->arrived = false;  // left to the owner's destructor
    if (s->queued) {
      s->queued = false;
      Forget(s);
    }
  }
  arrived_.clear();
  waiting_.clear();
  waiting_head_ = 0;
}

void Http2Session::EndSession(std::uint32_t error_code) {
  if (ending_)
    return;
  ending_ = true;
  nghttp2_session_terminate_session(session_, error_code);
  owner_.WantWrite();
}

void Http2Session::Retire(std::unique_ptr<Chunk> chunk) {
  // A write in flight may point into it.
  if (!output_.empty()) {
    retired_.push_back(std::move(chunk));
  } else {
    ChunkPool::Put(std::move(chunk));
  }
}

void Http2Session::Forget(Http2Stream* s) {
  std::erase(streams_, s);
  if (headers_stream_ == s)
    headers_stream_ = nullptr;
  field_budget_.Release(s->field_bytes_charged);
  // Send-queue chunks may still be referenced by a write in flight.
  dropped_bytes_ += s->out.bytes();
  s->out.Clear([&](std::unique_ptr<Chunk> c) { Retire(std::move(c)); });
  // A write in flight may point into the stream's own buffers: it goes back
  // to its owner once the write is done.
  if (!output_.empty()) {
    retired_streams_.push_back(s);
  } else {
    owner_.ForgetStream(s);
  }
}

void Http2Session::OnRequest(Http2Stream* s, bool end_stream) {
  s->outcome = s->head.Finish(end_stream);
  if (!ChargeFields(s))
    return;
  if (s->outcome == Http2RequestHead::Outcome::kMalformed) {
    Reset(s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // Every byte of the head has been read: file lookups from now on may
  // serve the request.
  s->request.read_sequence = CurrentReadSequence();
  s->received.wants_continue = s->head.expects_continue();
  // Not started yet: DATA that follows in the same bytes may contradict
  // the head (a body longer than declared), and then no handler, no
  // backend and no log sees the request.
  s->arrived = true;
  arrived_.push_back(s);
}

void Http2Session::DispatchArrived() {
  // Handlers run from here until they first wait, so they may end before the
  // next stream is dispatched; one that ends the session empties the list.
  for (std::size_t i = 0; i < arrived_.size(); ++i) {
    Http2Stream* s = arrived_[i];
    s->arrived = false;
    if (s->closed) {
      Forget(s);
    } else if (!s->reset_sent && !closed_) {
      Dispatch(s);
    }
    // A stream being reset is forgotten when its reset has gone out.
  }
  arrived_.clear();
}

bool Http2Session::ChargeFields(Http2Stream* s) {
  std::size_t bytes = s->head.field_bytes();
  bool within = field_budget_.Charge(bytes - s->field_bytes_charged);
  s->field_bytes_charged = bytes;
  if (!within)
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
  return within;
}

void Http2Session::CountReset() {
  if (!reset_budget_.Spend(StreamResetBudget::Clock::now()))
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::NoteSendWindows() {
  widest_send_window_ = 0;
  for (const Http2Stream* s : streams_) {
    if (!s->closed) {
      widest_send_window_ = std::max<std::int64_t>(
          widest_send_window_, nghttp2_session_get_stream_remote_window_size(session_, s->id));
    }
  }
  initial_window_before_ =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

bool Http2Session::CheckSendWindows(const nghttp2_settings& settings) {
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

void Http2Session::EndOfBody(Http2Stream* s) {
  std::int64_t declared = s->head.content_length();
  if (declared >= 0 && s->data_received != declared) {
    Reset(s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  s->received.ended = true;
  owner_.WakeStream(s);
}

void Http2Session::Reset(Http2Stream* s, std::uint32_t error_code) {
  s->reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, error_code);
  owner_.WantWrite();
}

void Http2Session::Dispatch(Http2Stream* s) {
  if (running_ < kMaxRunningHandlers) {
    StartHandler(s);
    return;
  }
  if (waiting_.size() - waiting_head_ > kMaxWaitingHandlers) {
    EndSession(NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  s->queued = true;
  waiting_.push_back(s);
}

void Http2Session::StartHandler(Http2Stream* s) {
  s->running = true;
  ++running_;
  owner_.StartHandler(s);
}

void Http2Session::HandlerDone(Http2Stream* s) {
  s->running = false;
  --running_;
  // What the handler left unread is dropped, and the window opens again.
  s->received.closed = true;
  Consume(s, s->received.DropUnread());
  if (s->closed)
    Forget(s);
  StartWaiting();
  owner_.WantWrite();
}

void Http2Session::StartWaiting() {
  // A handler started here may end at once and come back through
  // HandlerDone: the loop further out starts the next one.
  if (starting_waiting_)
    return;
  starting_waiting_ = true;
  while (running_ < kMaxRunningHandlers && waiting_head_ < waiting_.size() && !closed_) {
    Http2Stream* next = waiting_[waiting_head_++];
    next->queued = false;
    if (next->closed) {
      Forget(next);
      continue;
    }
    StartHandler(next);
  }
  if (waiting_head_ == waiting_.size()) {
    waiting_.clear();
    waiting_head_ = 0;
  }
  starting_waiting_ = false;
}

void Http2Session::SubmitInterim(Http2Stream* s, int code, const HeaderMap& fields) {
  fields_.Build(code, &fields, nullptr, true);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id, nullptr, fields_.data(),
                         fields_.size(), nullptr);
  owner_.WantWrite();
}

void Http2Session::SubmitResponse(Http2Stream* s, const ResponseHead& head, bool ends) {
  fields_.Build(head.status, head.fields, &head, false);
  if (ends) {
    s->out_end = true;
    nghttp2_submit_response(session_, s->id, fields_.data(), fields_.size(), nullptr);
  } else {
    nghttp2_data_provider provider;
    provider.source.ptr = s;
    provider.read_callback = &Http2Callbacks::ReadData;
    s->has_provider = true;
    nghttp2_submit_response(session_, s->id, fields_.data(), fields_.size(), &provider);
  }
  owner_.WantWrite();
}

void Http2Session::SubmitTrailers(Http2Stream* s, std::uint32_t* flags) {
  if (s->trailers == nullptr || s->trailers->empty())
    return;
  *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  fields_.Build(0, s->trailers, nullptr, false);
  nghttp2_submit_trailer(session_, s->id, fields_.data(), fields_.size());
}

void Http2Session::ResumeData(Http2Stream* s) {
  if (s->data_deferred && s->has_provider && !s->closed) {
    s->data_deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
  owner_.WantWrite();
}

void Http2Session::Consume(Http2Stream* s, std::size_t n) {
  if (n > 0 && !closed_) {
    nghttp2_session_consume(session_, s->id, n);
    owner_.WantWrite();
  }
}

void Http2Session::AbortStream(Http2Stream* s) {
  if (!s->closed && !closed_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    owner_.WantWrite();
  }
}

}  // namespace ostrel
