/*
 * Supplies a scripted request body and a coroutine that performs one whole exchange. SendAndRead
 * attaches a context, sends, reads until a zero-length result or an error, then closes the
 * response and copies its trailers, gathering everything, error text included, into an Outcome.
 */
#include "tests/support/transport_helpers.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace ostrel::testing {

asio::awaitable<Result<std::size_t>> FakeBody::Read(std::span<char> buf) {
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
  // A piece longer than buf is spread over several calls: 10 bytes into a 4-byte buffer give 4, 4
  // and 2. Pieces must not be empty, since a result of 0 means the end.
  std::string& piece = pieces_[next_];
  std::size_t n = std::min(buf.size(), piece.size());
  std::memcpy(buf.data(), piece.data(), n);
  piece.erase(0, n);
  if (piece.empty())
    ++next_;
  co_return n;
}

std::string DumpHeader(const HeaderMap& h) {
  std::string out;
  for (const HeaderMap::Field& f : h.fields()) {
    out.append(f.name).append(": ").append(f.value).append("\n");
  }
  return out;
}

asio::awaitable<Outcome> SendAndRead(BackendTransport& transport, OutboundRequest& req,
                                     std::size_t read_size) {
  RequestContext ctx;
  // ctx lives in this coroutine's frame, so req.context is valid only until it returns.
  req.context = &ctx;
  Outcome o;
  Result<BackendResponsePtr> sent = co_await transport.Send(req);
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
      // What arrived before the failure stays in o.body.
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

}  // namespace ostrel::testing
