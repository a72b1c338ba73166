// The request body as an HTTP/1 handler reads it: a declared length,
// chunked coding with trailers, or everything until the client closes; the
// server's own "100 Continue" at the first read.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "http/body_reader.h"
#include "http/chunked.h"
#include "http/http1_parse.h"
#include "server/server_stream.h"

namespace ostrel::http1 {

class Connection;
struct Exchange;

class Body final : public BodyReader {
 public:
  enum class Mode { kNone, kFixed, kChunked, kUntilClose };

  void Start(Connection* conn, Exchange* ex, Mode mode, std::int64_t length, bool expect_continue);

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override { closed_ = true; }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  bool closed_early() const { return closed_ && !done_; }
  bool expects_continue() const { return expect_continue_; }
  // The server's own "100 Continue" went out (the handler may have relayed
  // one instead: ResponseCore::continue_sent()).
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

}  // namespace ostrel::http1
