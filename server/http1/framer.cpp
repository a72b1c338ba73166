/*
 * Turns the response core's decisions into bytes for the connection, using a pair of calls for the
 * head and for the end. The Try half never waits. When it returns false, it has recorded in
 * head_step_ or end_step_ what the awaitable half still has to do. Heads and the chunked tail are
 * built in the exchange's head scratch, which must stay untouched until the Finish half has run.
 * After the answer, Reusable comes first, since it may set the abandoned_ flag that MustDropBody
 * reads.
 */
#include "server/http1/framer.h"

#include <cstring>
#include <string>

#include "base/read_file.h"
#include "base/strings.h"
#include "http/http1_head.h"
#include "server/http1/connection.h"
#include "server/http1/framing.h"
#include "server/http1/limits.h"

namespace ostrel::http1 {

using namespace std::string_view_literals;

// Clears the flags left by the previous request. The two step fields need no reset, because the
// Try calls set them before a Finish call reads them.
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
  // An interim answer has no body, so the fields that would frame one are left out.
  AppendSortedFields(head, fields, [](std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding";
  });
  head.append("\r\n"sv);
  // Flushed at once: left in the write buffer, the interim answer would reach the client only with
  // later output.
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
  // Without a write failure, a false result means that the file ended before length bytes were
  // sent.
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
  // A 64-bit size has at most 16 hex digits, so with CR LF the prefix takes up to 18 bytes. For
  // 300 bytes it is "12c" and the line end. An empty piece would give size 0, which marks the end
  // of a chunked body.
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
    // With a declared length, 262144 bytes left are too many without reading any. A body of
    // undeclared length reports -1, passes this test and is measured by Discard instead.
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
  // Kept because FinishHead may build the head later. The fields are reached through a pointer, so
  // the header map must still be there then.
  head_ = head;
  const Request& req = ex_->request;
  RequestFacts facts;
  facts.http11 = req.ProtoAtLeast(1, 1);
  if (!facts.http11) {
    req.header.ForEachValue("Connection", [&](std::string_view v) {
      facts.asks_keep_alive = facts.asks_keep_alive || HasToken(v, "keep-alive");
    });
  }
  facts.close = req.close;
  facts.continue_unanswered = ex_->body.expects_continue() && !ex_->body.done();
  Persistence p = DecidePersistence(head, facts, close_after_reply_);
  close_after_reply_ = p.close_after_reply;
  keep_alive_10_ = p.keep_alive_10;
  // Dropping the body may wait for the client, so it is left to FinishHead and no head is built
  // yet. The outcome can still add "Connection: close". If the connection closes anyway, nothing
  // is read.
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
  // Reached when the finished head did not fit the write buffer or another task was writing. The
  // scratch still holds the whole head.
  co_return co_await conn_->Append(std::string_view(ex_->head));
}

bool Http1Framer::BuildHead(bool body_too_big) {
  const bool http11 = ex_->request.ProtoAtLeast(1, 1);
  Framing framing =
      DecideFraming(head_, http11, Persistence{close_after_reply_, keep_alive_10_}, body_too_big);
  // The framing can itself force a close, for example for an HTTP/1.0 body of unknown length. Both
  // results are stored before any body bytes go out, since SendBody and Reusable depend on them.
  close_after_reply_ = framing.close_after_reply;
  chunking_ = framing.chunked;
  std::string& out = ex_->head;
  out.clear();
  AppendHead(out, head_, http11, framing);
  return conn_->TryAppend(out);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Http1Framer::TakeOver() {
  co_await conn_->FlushOut();
  // The watch reads into the same read buffer. Only after it has stopped are the buffered bytes
  // complete, and only then can they be handed to the new owner.
  co_await conn_->JoinWatch();
  conn_->MarkTakenOver();
  std::string buffered(conn_->Buffered());
  conn_->Consume(buffered.size());
  co_return conn_->stream().TakeOver(std::move(buffered));
}

bool Http1Framer::TryEnd(const HeaderMap& trailers) {
  // Set first, so that a flush that falls short below makes FinishEnd only flush. The tail is then
  // already buffered and must not be sent twice.
  end_step_ = EndStep::kFlush;
  if (chunking_) {
    // The last chunk, then the trailers.
    std::string& tail = ex_->head;
    tail.assign("0\r\n");
    AppendSortedFields(tail, trailers, [](std::string_view) { return false; });
    tail.append("\r\n"sv);
    if (!conn_->TryAppend(tail)) {
      end_step_ = EndStep::kAppend;
      return false;
    }
  }
  return conn_->TryFlushOut();
}

asio::awaitable<bool> Http1Framer::FinishEnd() {
  // No co_await inside a condition that may skip it: g++ 12 then destroys
  // an awaitable it never made.
  if (end_step_ == EndStep::kAppend) {
    bool appended = co_await conn_->Append(std::string_view(ex_->head));
    if (!appended)
      co_return false;
  }
  co_return co_await conn_->FlushOut();
}

bool Http1Framer::Reusable(const ResponseOutcome& outcome) {
  Body& body = ex_->body;
  if (!body.done() && !body.failed() && !close_after_reply_) {
    // The body of a declared length too long to drop, or one whose client
    // waits for a "100 Continue" that never went out, is abandoned.
    if (body.remaining_declared() > kDropAfterAnswer ||
        (body.expects_continue() && !body.continue_sent()))
      abandoned_ = true;
  }
  // A length mismatch also rules out reuse: the client could no longer tell where the next answer
  // starts.
  return outcome.written && !close_after_reply_ && !abandoned_ && !body.failed() &&
         !conn_->write_failed() && !outcome.length_mismatch;
}

bool Http1Framer::MustDropBody() const {
  const Body& body = ex_->body;
  return !body.done() && !body.failed() && !close_after_reply_ && !abandoned_;
}

asio::awaitable<bool> Http1Framer::DropBodyAfterAnswer() {
  // Close the request body: what is left of it is read and dropped within a
  // limit, so that the connection can carry the next request.
  Result<bool> reached_end = co_await ex_->body.Discard(kDropAfterAnswer);
  // An error and a body longer than the limit end alike: the next request's start is unknown, so
  // the connection cannot be reused.
  if (!reached_end || !*reached_end) {
    abandoned_ = true;
    co_return false;
  }
  co_return !ex_->body.failed() && !conn_->write_failed();
}

}  // namespace ostrel::http1
