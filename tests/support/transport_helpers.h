// Helpers for tests that drive a BackendTransport: request bodies, and a
// coroutine that sends one request and reads its whole answer.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/body_reader.h"
#include "http/request.h"
#include "http/request_context.h"
#include "proxy/backend_transport.h"

namespace ostrel::testing {

// A request body delivered in pieces, each after an optional delay, then
// either its end or an error.
class FakeBody : public BodyReader {
 public:
  explicit FakeBody(std::vector<std::string> pieces, std::chrono::milliseconds delay = {},
                    std::optional<std::string> error = std::nullopt)
      : pieces_(std::move(pieces)), delay_(delay), error_(std::move(error)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::chrono::milliseconds delay_;
  std::optional<std::string> error_;
};

// What one exchange brought back.
struct Outcome {
  std::string error;  // of Send, or of reading the body
  int status = 0;
  std::string header;  // "Name: value\n" lines
  std::string body;
  std::string trailer;
  std::vector<std::string> trailer_names;
  std::optional<std::int64_t> content_length;
  bool uncompressed = false;
};

std::string DumpHeader(const HeaderMap& h);

// Sends `req` with a context of its own and reads the whole answer.
asio::awaitable<Outcome> SendAndRead(BackendTransport& transport, OutboundRequest& req,
                                     std::size_t read_size = 1000);

// A bodiless GET for `host` and `path`.
inline OutboundRequest Get(std::string_view host, std::string_view path = "/") {
  OutboundRequest req;
  req.method = "GET";
  req.url_host = host;
  req.host = host;
  req.path = path;
  return req;
}

}  // namespace ostrel::testing
