// One HTTP/2 stream as its handler sees it: the request body it reads
// (H2Body), the response writer it answers through (the core, framed by
// H2Framer), and what
// wakes the handler when it waits for either. The protocol side of the
// stream (Http2Stream) is the session's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_spares.h"
#include "http/request.h"
#include "http/request_context.h"
#include "net/event.h"
#include "server/http2/session.h"
#include "server/response_core.h"

namespace ostrel {

struct H2Stream;

// The handler's output buffer: an answer that fits gets a content-length.
inline constexpr std::size_t kHandlerBufferSize = 4096;

// The request body as a handler reads it: DATA the client sent, taken in
// as it arrives; reading it opens the client's flow-control window again.
class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2Stream* stream) : stream_(stream) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override;

 private:
  H2Stream* stream_;
};

// HTTP/2 framing of the core's decisions for one stream: the head through
// the session, body bytes into the stream's send queue, the end with
// trailers.
class H2Framer final : public ResponseFramer {
 public:
  explicit H2Framer(H2Stream* stream) : stream_(stream) {}

  asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) override;
  bool TrySendHead(const ResponseHead& head, std::string_view first) override;
  asio::awaitable<bool> FinishHead(std::string_view) override { co_return !failed(); }
  bool TrySendBody(std::string_view bytes) override;
  asio::awaitable<bool> SendBody(std::string_view bytes) override;
  asio::awaitable<bool> Push() override;
  bool TryEnd(const HeaderMap& trailers) override;
  asio::awaitable<bool> FinishEnd() override;
  bool SendsTrailers() const override { return true; }
  bool failed() const override;
  Error Failure() const override { return Error("http2: stream closed"); }
  std::span<char> SmallFileBuffer() override;
  bool SendsFiles(std::int64_t) const override { return true; }
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t length) override;
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() override;

 private:
  H2Stream* stream_;
  // The head went out with the handler done: the body bytes that follow are
  // all there is.
  bool whole_body_follows_ = false;
  // Small file bodies, read whole: made at the first, kept with the stream.
  std::unique_ptr<char[]> file_buf_;
};

struct H2Stream : Http2Stream {
  H2Stream(Http2Session* s, std::int32_t stream_id)
      : Http2Stream(stream_id), session(s), body(this), framer(this) {}

  Http2Session* session;
  RequestContext context;
  // Wake the reader of the body waiting for bytes, and the handler waiting
  // for room in the send queue (two tasks when the proxy relays both ways).
  Event body_ready;
  Event send_room;
  H2Body body;
  H2Framer framer;
  char response_buffer[kHandlerBufferSize];
  ResponseCore writer{std::span<char>(response_buffer, kHandlerBufferSize), framer};

  void Wake() {
    body_ready.Set();
    send_room.Set();
  }
  // Readies the object for another stream of `s` on the same shard.
  void Reuse(Http2Session* s, std::int32_t stream_id) {
    session = s;
    Http2Stream::Reuse(stream_id);
    context.Reset();
    body_ready.Reset();
    send_room.Reset();
  }
  // Bytes of storage kept beyond the fixed parts.
  std::size_t grown_bytes() const { return Http2Stream::grown_bytes() + writer.capacity_bytes(); }
};

// Stream objects of the shard kept for reuse, so that a busy connection does
// not allocate per request. Only touched on their shard's thread.
class StreamPool {
 public:
  static H2Stream* Get(Http2Session* session, std::int32_t id) {
    std::unique_ptr<H2Stream> s;
    if (!Spares::Take(s))
      return new H2Stream(session, id);
    s->Reuse(session, id);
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

}  // namespace ostrel
