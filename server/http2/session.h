// Http2Session: the HTTP/2 protocol of one connection, without sockets or
// an event loop. The bytes the client sent go in (Feed), the bytes for the
// client come out (Gather), and what they mean comes back as calls to the
// session's Owner: a stream opened, a request ready for its handler, body
// bytes, a stream closed. nghttp2 does the framing, HPACK and flow control;
// this class gives it the server's settings and options, checks the
// client's preface, and keeps the limits nghttp2 does not: the stream limit,
// the stream-id and window rules, the reset and field budgets, and how many
// handlers run at once.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_spares.h"
#include "http/header_map.h"
#include "http/request.h"
#include "server/http2/budgets.h"
#include "server/http2/request_head.h"
#include "server/http2/response_fields.h"
#include "server/http2/send_queue.h"
#include "server/http2/settings.h"
#include "server/response_core.h"

namespace ostrel {

// What the client sent of a request body that its handler has not read.
struct ReceivedBody {
  std::string bytes;
  std::size_t pos = 0;
  bool ended = false;   // END_STREAM received
  bool closed = false;  // the handler reads no more
  bool wants_continue = false;

  // Keeps bytes that arrived. What was read goes first once it is at least
  // as much as what is unread: a reader that never quite catches up with
  // the client would otherwise keep the whole body, however long.
  void Append(const std::uint8_t* data, std::size_t n) {
    if (pos > 0 && pos >= unread()) {
      bytes.erase(0, pos);
      pos = 0;
    }
    bytes.append(reinterpret_cast<const char*>(data), n);
  }
  // Moves unread bytes into `out`, as many as fit: the count.
  std::size_t Take(std::span<char> out) {
    std::size_t n = std::min(out.size(), unread());
    std::memcpy(out.data(), bytes.data() + pos, n);
    pos += n;
    if (pos == bytes.size()) {
      bytes.clear();
      pos = 0;
    }
    return n;
  }
  std::size_t unread() const { return bytes.size() - pos; }
  // Drops what is unread; returns the byte count.
  std::size_t DropUnread() {
    std::size_t n = unread();
    bytes.clear();
    pos = 0;
    return n;
  }
  // For the next request of a recycled stream, which keeps no more than
  // a small body's room.
  void Reset() {
    bytes.clear();
    ReleaseGrownScratch(bytes, kKeptBytes);
    pos = 0;
    ended = closed = wants_continue = false;
  }

  static constexpr std::size_t kKeptBytes = 64 * 1024;
};

// The session's part of a stream: the request as it arrives, the answer's
// queued body, and where the stream stands. The owner's stream object
// derives from it.
struct Http2Stream {
  explicit Http2Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  Request request;
  Http2RequestHead head{request};
  bool head_done = false;
  Http2RequestHead::Outcome outcome = Http2RequestHead::Outcome::kRequest;
  std::int64_t data_received = 0;
  std::size_t field_bytes_charged = 0;  // in the connection's FieldBudget
  ReceivedBody received;

  SendQueue out;
  bool out_end = false;                 // the handler is done: no more body bytes
  bool data_deferred = false;           // nghttp2 waits for resume_data
  bool has_provider = false;            // the head went out with a data provider
  const HeaderMap* trailers = nullptr;  // the writer's, once the handler is done

  bool arrived = false;     // complete; dispatched once the bytes at hand are read
  bool running = false;     // in its handler
  bool queued = false;      // waiting for a handler slot
  bool closed = false;      // nghttp2 closed the stream
  bool reset = false;       // closed before the answer was complete
  bool reset_sent = false;  // the server reset it for what the client sent

  // A handler serves it, or will.
  bool served() const { return arrived || running || queued; }
  // Readies the object for another stream.
  void Reuse(std::int32_t stream_id);
  // Bytes of storage kept beyond the fixed parts.
  std::size_t grown_bytes() const { return request.capacity_bytes(); }
};

// The bytes of one write: gathered here, or body bytes written from the
// send queue's chunks where they are.
class Http2Output {
 public:
  struct Segment {
    const char* external = nullptr;  // nullptr: bytes of `bytes_` at `offset`
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  std::size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  // Calls piece(const char*, std::size_t) for each piece, in order.
  template <class Piece>
  void ForEach(Piece piece) const {
    for (const Segment& seg : segments_)
      piece(seg.external != nullptr ? seg.external : bytes_.data() + seg.offset, seg.size);
  }

  void Append(const char* p, std::size_t n);
  void AppendExternal(const char* p, std::size_t n);
  void Clear();
  // Gives the buffers back to the thread, for a connection with nothing to
  // send: the next connection of the thread that writes takes them.
  void Release();

 private:
  // Takes the thread's spare buffers, if any, before the first byte.
  void Acquire();

  std::string bytes_;
  std::vector<Segment> segments_;
  std::size_t total_ = 0;
  bool acquired_ = false;
};

class Http2Session {
 public:
  // What the session tells the connection it belongs to. Called from
  // inside Feed, Gather and the session's other calls.
  class Owner {
   public:
    // A stream object for the stream `id` the client opens.
    virtual Http2Stream* NewStream(std::int32_t id) = 0;
    // The session is done with `s`; nothing refers to it any more.
    virtual void ForgetStream(Http2Stream* s) = 0;
    // `s`'s request goes to its handler now (HandlerDone follows when it
    // is done).
    virtual void StartHandler(Http2Stream* s) = 0;
    // Something the handler of `s` may wait for happened: body bytes, the
    // body's end, room in the send queue.
    virtual void WakeStream(Http2Stream* s) = 0;
    // `s` is closed: its handler's writes go nowhere from now on.
    virtual void StreamClosed(Http2Stream* s) = 0;
    // The session has bytes to send (Gather takes them).
    virtual void WantWrite() = 0;
    // The client's preface has arrived; the first SETTINGS is due.
    virtual void PrefaceRead() = 0;
    // The client's first SETTINGS frame has arrived.
    virtual void SettingsReceived() = 0;
    // A GOAWAY for an error is about to go out: the connection should end
    // once it is written.
    virtual void GoingAway() = 0;

   protected:
    ~Owner() = default;
  };

  // `peer` names the client in log lines; both must outlive the session.
  Http2Session(Owner& owner, const std::string& peer);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the nghttp2 session and queues the server's SETTINGS and the
  // connection's WINDOW_UPDATE; false when nghttp2 fails to.
  bool Start();

  // Takes bytes the client sent: first its preface, then frames. False
  // when the connection must close now (a wrong preface, a failure the
  // session cannot recover from); the reason has been logged.
  bool Feed(const char* data, std::size_t n);
  enum class GatherResult { kNothing, kSome, kFailed };
  // Gathers what the session has to send into output(), up to about
  // 64 KiB. kFailed: the connection must close (logged).
  GatherResult Gather();
  Http2Output& output() { return output_; }
  // The bytes of output() are written: chunks they pointed into go back.
  void WriteDone();
  // The session has nothing more to read and nothing more to write.
  bool Finished() const;
  bool WantsRead() const;

  // Ends every stream: the connection is gone. Streams still in their
  // handlers stay until HandlerDone.
  void Close();
  bool closed() const { return closed_; }

  // The handler of `s` returned.
  void HandlerDone(Http2Stream* s);

  // The writer's side, for stream `s`. Each asks for a write when it
  // produced something.
  void SubmitInterim(Http2Stream* s, int code, const HeaderMap& fields);
  // The head; `ends`: the stream ends with it.
  void SubmitResponse(Http2Stream* s, const ResponseHead& head, bool ends);
  // More of the body is queued in s->out, or the body ended: the stream
  // is scheduled again.
  void ResumeData(Http2Stream* s);
  // Hands back `n` bytes of the stream's window after its handler read
  // them.
  void Consume(Http2Stream* s, std::size_t n);
  // Resets the stream: its answer was abandoned.
  void AbortStream(Http2Stream* s);

  // Answer bytes that streams still had queued when they were given up
  // (reset, or the connection ended), over the session's life.
  std::size_t dropped_bytes() const { return dropped_bytes_; }

  // Every stream the owner made and the session did not give back yet, for
  // the owner's destructor: the live ones and those a write in flight may
  // still point into.
  template <class Visit>
  void ForEachStream(Visit visit) const {
    for (Http2Stream* s : streams_)
      visit(s);
    for (Http2Stream* s : retired_streams_)
      visit(s);
  }

 private:
  friend struct Http2Callbacks;

  bool FeedPreface(const char*& data, std::size_t& n);
  void AppendSettings(const char* frame, std::size_t n);
  void OnRequest(Http2Stream* s, bool end_stream);
  void EndOfBody(Http2Stream* s);
  void Reset(Http2Stream* s, std::uint32_t error_code);
  // Hands the requests that the bytes just read completed to handlers,
  // except those the same bytes already reset.
  void DispatchArrived();
  void Dispatch(Http2Stream* s);
  void StartHandler(Http2Stream* s);
  // Starts waiting requests while handler slots are free.
  void StartWaiting();
  // Charges what the stream's fields hold now to the connection's budget;
  // false (the connection ends) when the budget is spent.
  bool ChargeFields(Http2Stream* s);
  // Counts a stream reset by the client, or by the server because of it.
  void CountReset();
  // Before a SETTINGS frame takes effect: the widest send window of the
  // open streams, which a new SETTINGS_INITIAL_WINDOW_SIZE moves.
  void NoteSendWindows();
  // After it: false (the connection ends) when that window overflowed.
  bool CheckSendWindows(const nghttp2_settings& settings);
  void Forget(Http2Stream* s);
  void Retire(std::unique_ptr<Chunk> chunk);
  // Sends GOAWAY with `error_code` (once) and ends the session.
  void EndSession(std::uint32_t error_code);
  void SubmitTrailers(Http2Stream* s, std::uint32_t* flags);

  // Ids of the last streams the server closed before the client had ended
  // them: a HEADERS frame on one of these may be trailers the client sent
  // before it saw the close, where one on any other used id is an error.
  class EarlyClosedStreams {
   public:
    void Remember(std::int32_t id);
    // Forgets `id`; false when it was not remembered.
    bool Take(std::int32_t id);

   private:
    std::vector<std::int32_t> ids_;
    std::size_t next_ = 0;
  };

  Owner& owner_;
  const std::string& peer_;
  nghttp2_session* session_ = nullptr;
  std::size_t preface_read_ = 0;  // bytes of the client's preface seen so far
  bool closed_ = false;
  bool settings_seen_ = false;
  bool settings_acked_ = false;  // the client acknowledged the server's SETTINGS
  bool settings_sent_ = false;
  bool ending_ = false;  // EndSession was called
  std::uint32_t open_streams_ = 0;
  std::size_t running_ = 0;
  std::vector<Http2Stream*> arrived_;  // complete requests of the bytes being read
  // Requests waiting for a handler slot, from waiting_head_ on.
  std::vector<Http2Stream*> waiting_;
  std::size_t waiting_head_ = 0;
  bool starting_waiting_ = false;
  std::vector<Http2Stream*> streams_;  // every live stream
  std::int32_t last_client_stream_ = 0;
  // The stream whose header block is being read.
  Http2Stream* headers_stream_ = nullptr;
  EarlyClosedStreams early_closed_;
  StreamResetBudget reset_budget_;
  FieldBudget field_budget_;
  // NoteSendWindows' findings for the SETTINGS frame being read.
  std::int64_t widest_send_window_ = 0;
  std::int64_t initial_window_before_ = 0;

  Http2Output output_;  // being written when not empty
  // Freed, and given back to the owner, when the write completes.
  std::vector<std::unique_ptr<Chunk>> retired_;
  std::vector<Http2Stream*> retired_streams_;
  std::size_t dropped_bytes_ = 0;
  Http2FieldList fields_;
};

}  // namespace ostrel
