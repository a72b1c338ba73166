#include <array>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <tuple>

#include "base/strings.h"
#include "proxy/transport_parts.h"

namespace ostrel {
namespace transport_detail {

namespace {

// Reads the client's body, keeping exceptions of a body stream inside.
asio::awaitable<Result<std::size_t>> ReadClientBody(BodyReader* body, std::span<char> buf) {
  try {
    // The await has to happen inside the try block for an exception from Read to become an Error
    // here.
    co_return co_await body->Read(buf);
  } catch (const std::system_error& e) {
    co_return Error(e.code().message());
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace

// Waits until the body tasks are done, or until `limit` (when set) passes.
// True when no task is left.
asio::awaitable<bool> WaitBodyTasks(Exchange& exch, std::optional<Clock::duration> limit) {
  if (exch.body_tasks == 0)
    co_return true;
  if (limit)
    exch.StartLimit(*limit);
  while (exch.body_tasks > 0 && !(limit && exch.limit_passed))
    co_await exch.event.Wait();
  if (limit)
    exch.StopLimit();
  co_return exch.body_tasks == 0;
}

asio::awaitable<void> StopBodyTasks(Exchange& exch) {
  exch.StopBodyTasksAsync();
  // With no limit, this returns only once body_tasks has reached zero.
  co_await WaitBodyTasks(exch, std::nullopt);
}

Error WriteBroke(const asio::error_code& ec) {
  std::string text(kWriteBrokeText);
  text += "write: ";
  text += ec.message();
  return Error(std::move(text));
}

// Reads ahead the first piece of an open-ended body.
asio::awaitable<void> RunProbe(ExchangeRef exch, BodyReader* body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!exch->probe_buf)
    exch->probe_buf.reset(new char[kBufferSize]);
  Result<std::size_t> r = co_await ReadClientBody(body, {exch->probe_buf.get(), kBufferSize});
  if (!r) {
    exch->probe_error = r.error();
  } else if (*r == 0) {
    exch->probe_eof = true;
  } else {
    exch->probe_n = *r;
  }
  exch->probe_running = false;
  --exch->body_tasks;
  exch->probe_event.Set();
  exch->Wake();
}

// Writes the request body: copied as it is read for a declared length, one
// chunk per read otherwise, then the last chunk with the trailer fields.
asio::awaitable<void> RunWriter(ExchangeRef exch, std::shared_ptr<Connection> conn,
                                const OutboundRequest* req, BodyFraming framing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Error> error;
  std::int64_t written = 0;
  std::unique_ptr<char[]> buf(new char[kBodyCopySize]);
  std::string frame;

  while (exch->probe_running && !exch->stop_body)
    co_await exch->probe_event.Wait();
  bool use_probe = true;
  for (;;) {
    if (exch->stop_body) {
      error = CanceledError();
      break;
    }
    std::span<const char> data;
    if (use_probe && (exch->probe_n > 0 || exch->probe_eof || exch->probe_error)) {
      use_probe = false;
      if (exch->probe_error) {
        error = *exch->probe_error;
        break;
      }
      if (exch->probe_eof)
        break;
      data = {exch->probe_buf.get(), exch->probe_n};
    } else {
      use_probe = false;
      Result<std::size_t> r = co_await ReadClientBody(req->body, {buf.get(), kBodyCopySize});
      if (exch->stop_body) {
        error = CanceledError();
        break;
      }
      if (!r) {
        error = r.error();
        break;
      }
      if (*r == 0)
        break;
      data = {buf.get(), *r};
    }
    if (framing == BodyFraming::kContentLength &&
        written + static_cast<std::int64_t>(data.size()) > req->content_length) {
      std::string text = "http: request body is longer than its declared length ";
      AppendDecimal(text, req->content_length);
      error = Error(std::move(text));
      break;
    }
    asio::error_code ec;
    if (framing == BodyFraming::kChunked) {
      frame.clear();
      AppendHexLower(frame, data.size());
      frame += "\r\n";
      std::array<asio::const_buffer, 3> parts = {
          asio::buffer(frame), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn->socket, parts, kAsTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          *conn->socket, asio::buffer(data.data(), data.size()), kAsTuple);
    }
    if (ec) {
      error = exch->cancelled ? CanceledError() : WriteBroke(ec);
      break;
    }
    written += static_cast<std::int64_t>(data.size());
  }
  if (!error && framing == BodyFraming::kContentLength && written != req->content_length) {
    std::string text = "http: request body length ";
    AppendDecimal(text, written);
    text += " does not match its declared length ";
    AppendDecimal(text, req->content_length);
    error = Error(std::move(text));
  }
  if (!error && framing == BodyFraming::kChunked) {
    frame.clear();
    AppendLastChunk(frame, req->trailer_values);
    auto [ec, n] = co_await asio::async_write(*conn->socket, asio::buffer(frame), kAsTuple);
    if (ec) {
      error = exch->cancelled ? CanceledError() : WriteBroke(ec);
    }
  }
  exch->writer_ok = !error;
  if (error) {
    exch->writer_error = std::move(error);
    // Wake the reader of the response head: the exchange has failed.
    if (!exch->head_done && exch->conn == conn && conn->socket) {
      asio::error_code ignored;
      conn->socket->cancel(ignored);
    }
  }
  --exch->body_tasks;
  exch->Wake();
}

}  // namespace transport_detail
}  // namespace ostrel
