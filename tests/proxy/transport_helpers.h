// Helpers for tests that drive a BackendTransport: request bodies, and a
// coroutine that sends one request and reads its whole answer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proxy/backend_transport.h"
#include "server/body_reader.h"
#include "server/request.h"
#include "server/request_context.h"

namespace ostrel::testing_support {

// A request body delivered in pieces, each after an optional delay, then
// either its end or an error.
class FakeBody : public BodyReader {
 public:
  explicit FakeBody(std::vector<std::string> pieces, std::chrono::milliseconds delay = {},
                    std::optional<std::string> error = std::nullopt)
      : pieces_(std::move(pieces)), delay_(delay), error_(std::move(error)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override {
    if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec)
        co_return Error("body read cancelled");
    }
    if (next_ == pieces_.size()) {
      if (error_)
        co_return Error(*error_);
      co_return std::size_t{0};
    }
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty())
      ++next_;
    co_return n;
  }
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

inline std::string DumpHeader(const HeaderMap& h) {
  std::string out;
  for (const HeaderMap::Field& f : h.fields()) {
    out.append(f.name).append(": ").append(f.value).append("\n");
  }
  return out;
}

// Sends `req` with a context of its own and reads the whole answer.
inline asio::awaitable<Outcome> SendAndRead(BackendTransport& transport, OutboundRequest& req,
                                            std::size_t read_size = 1000) {
  RequestContext ctx;
  req.context = &ctx;
  Outcome o;
  Result<std::unique_ptr<BackendResponse>> sent = co_await transport.Send(req);
  if (!sent) {
    o.error = sent.error().text();
    ctx.Cancel();
    co_return o;
  }
  BackendResponse& resp = **sent;
  o.status = resp.status;
  o.header = DumpHeader(resp.header);
  o.content_length = resp.content_length;
  o.uncompressed = resp.uncompressed;
  o.trailer_names = resp.trailer_names;
  std::vector<char> buf(read_size);
  for (;;) {
    Result<std::size_t> n = co_await resp.Read(buf);
    if (!n) {
      o.error = n.error().text();
      break;
    }
    if (*n == 0)
      break;
    o.body.append(buf.data(), *n);
  }
  co_await resp.Close();
  o.trailer = DumpHeader(resp.trailer);
  ctx.Cancel();
  co_return o;
}

// A bodiless GET for `host` and `path`.
inline OutboundRequest Get(std::string_view host, std::string_view path = "/") {
  OutboundRequest req;
  req.method = "GET";
  req.url_host = host;
  req.host = host;
  req.path = path;
  return req;
}

}  // namespace ostrel::testing_support
