// ResponseWriter: what every handler writes its answer through. The HTTP/1
// implementation frames the answer on the connection; the HTTP/2 one feeds
// a stream. Handlers never know which.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"
#include "http/reason_phrase.h"
#include "http/request_context.h"
#include "http/sniff.h"

namespace ostrel {

// The raw connection after TakeOverConnection: reads first return the bytes
// the server had already read beyond the request, then the connection's.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; returns 0 at the end of the stream.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes all of `bytes`.
  virtual asio::awaitable<Result<void>> Write(std::span<const char> bytes) = 0;
  virtual void Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields sent are those present when the final status is written
  // (later changes matter only for trailers).
  virtual HeaderMap& Header() = 0;

  // An interim code (100 to 199 except 101) goes out at once and may be
  // repeated, except 100: a "100 Continue" reaches the client once per
  // request, the server's own (sent when the body is first read) included.
  // Any other code fixes the final status, once. A code outside
  // 100..999 is a handler failure (throws).
  virtual asio::awaitable<void> WriteStatus(
      int code, std::source_location where = std::source_location::current()) = 0;

  // Writes body bytes (status 200 first if none was written). `bytes` must
  // stay valid and unchanged until the returned awaitable completes; they
  // belong to the caller, never to a buffer shared with other tasks (see
  // server_stream.h).
  virtual asio::awaitable<Result<std::size_t>> WriteBody(
      std::span<const char> bytes,
      std::source_location where = std::source_location::current()) = 0;
  asio::awaitable<Result<std::size_t>> WriteBody(
      std::string_view text, std::source_location where = std::source_location::current()) {
    return WriteBody(std::span<const char>(text.data(), text.size()), where);
  }
  asio::awaitable<Result<std::size_t>> WriteBody(
      const std::string& text, std::source_location where = std::source_location::current()) {
    return WriteBody(std::span<const char>(text.data(), text.size()), where);
  }
  asio::awaitable<Result<std::size_t>> WriteBody(
      const char* text, std::source_location where = std::source_location::current()) {
    std::string_view view(text);
    return WriteBody(std::span<const char>(view.data(), view.size()), where);
  }

  // Writes `length` bytes of the open file `fd`, starting at `offset`, as
  // body bytes. Returns the number of bytes written. The default reads the
  // file through a buffer; a connection that can send straight from the file
  // overrides it.
  virtual asio::awaitable<Result<std::int64_t>> WriteFileRange(int fd, std::int64_t offset,
                                                               std::int64_t length);

  // Sends the header block if it has not gone out and pushes every buffered
  // byte to the client.
  virtual asio::awaitable<Result<void>> Flush() = 0;

  // Whether TakeOverConnection can hand over the connection (HTTP/1 can,
  // HTTP/2 cannot).
  virtual bool SupportsTakeOver() const { return false; }

  // Hands the raw connection to the handler; the server no longer reads,
  // writes or closes it.
  virtual asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOverConnection() = 0;

  virtual RequestContext& Context() = 0;
};

// Raised (thrown) by a handler to end its request at once without a log line:
// the client sees the response cut off.
struct AbortResponseError {};
[[noreturn]] inline void AbortResponse() {
  throw AbortResponseError{};
}

// The plain-text error answer: drops "Content-Length", sets "Content-Type"
// to text/plain, "X-Content-Type-Options: nosniff", writes `status` and the
// body `message` followed by a line feed.
asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view message, int status);

}  // namespace ostrel
