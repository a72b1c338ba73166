/*
 * Hands the handler its request body, taking bytes from the connection's read buffer first and
 * from the stream once that is empty. Start must run before each request's reads, since it resets
 * the state they share. Read checks for closing and may send the interim answer before it calls
 * ReadInternal; Discard calls ReadInternal directly, so it still works on a closed body and sends
 * no "100 Continue". When a read reaches the end, Finished marks the body done and asks the
 * connection to watch for the client leaving.
 */
#include "server/http1/body.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "server/http1/connection.h"

namespace ostrel::http1 {

void Body::Start(Connection* conn, Exchange* ex, Mode mode, std::int64_t length,
                 bool expect_continue) {
  conn_ = conn;
  ex_ = ex;
  mode_ = mode;
  remaining_ = length;
  // A request without a body is done from the start; the connection then asks for the watch when
  // the handler starts.
  done_ = mode == Mode::kNone;
  closed_ = false;
  failed_ = false;
  expect_continue_ = expect_continue;
  continue_sent_ = false;
  chunked_.Reset();
}

void Body::Finished() {
  done_ = true;
  conn_->StartWatch();
}

Result<std::size_t> Body::ShortRead(const IoResult& r) {
  // The client has gone: the handler's context fires as the watch would
  // make it fire after the body.
  ex_->context.Cancel();
  // An end of stream or an empty read is reported as truncation; other errors keep their own code.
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
    // Both flags are set before the first wait, so code running during the write already sees
    // them.
    continue_sent_ = true;
    w.NoteContinueSent();
    co_await conn_->Append(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    co_await conn_->FlushOut();
  }
  co_return co_await ReadInternal(buf);
}

asio::awaitable<Result<std::size_t>> Body::ReadInternal(std::span<char> buf) {
  // A failure is final, because the position in the body's framing can no longer be relied on.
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
        // With 10 bytes remaining and room for 100, want is 10, so a pipelined request's bytes
        // stay buffered.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
        std::string_view have = conn_->Buffered();
        std::size_t n = 0;
        if (!have.empty()) {
          n = std::min(want, have.size());
          std::memcpy(buf.data(), have.data(), n);
          conn_->Consume(n);
        } else if (want >= kReadBufferSize) {
          // The read buffer is empty here, and a read this large goes straight to the caller,
          // which spares a copy.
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
        // Finishing along with the last bytes starts the watch without needing another Read that
        // returns 0.
        if (remaining_ == 0)
          Finished();
        co_return n;
      }
      case Mode::kChunked: {
        // Advance takes the framing; chunk data stays in the buffer to be copied below.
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
          // With 5000 bytes pending, room for 8192 and 300 buffered, this returns 300 and leaves
          // 4700 pending.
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
        // Closing is how this body ends, so end of stream counts as success, not as a short read.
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
  // With a limit of 100, a fixed body of 100 bytes is done here, but a chunked one is not: its
  // last chunk is still unread.
  co_return done_;
}

}  // namespace ostrel::http1
