#include <asio/write.hpp>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "proxy/backend_transport.h"
#include "proxy/transport_parts.h"

namespace ostrel {
namespace transport_detail {

// Maps a failed read of the response to its error.
Error ReadFailure(const Exchange& exch, const asio::error_code& ec, bool mid_message) {
  if (exch.cancelled)
    return transport_detail::CanceledError();
  if (ec == asio::error::operation_aborted && exch.writer_error)
    return *exch.writer_error;
  if (!ec || ec == asio::error::eof)
    return mid_message ? TruncatedError() : Error(ErrorKind::kEndOfStream, "EOF");
  return Error(ec, "read: " + ec.message());
}

bool EndOfBodyAtOnce(Exchange& exch, BodyState& b) {
  bool reusable = exch.conn != nullptr && !b.close_after && !exch.request_close &&
                  exch.status >= 200 && !exch.conn->eof;
  if (reusable && exch.writer_started && exch.body_tasks > 0)
    return false;  // the request may still be being written
  b.ended = true;
  if (!exch.conn)
    return true;
  if (reusable && exch.writer_started)
    reusable = exch.writer_ok;
  exch.ReleaseConnection(reusable);
  if (!reusable)
    exch.StopBodyTasksAsync();
  return true;
}

// The end of a response body: the connection is reused when the response
// allows it and the request was written completely (waiting briefly for the
// task writing the request body).
asio::awaitable<void> EndOfBody(Exchange& exch, BodyState& b) {
  if (EndOfBodyAtOnce(exch, b))
    co_return;
  b.ended = true;
  bool written = co_await transport_detail::WaitBodyTasks(exch, transport_detail::kWriterWait);
  bool reusable = written && exch.writer_ok;
  exch.ReleaseConnection(reusable);
  if (!reusable)
    exch.StopBodyTasksAsync();
}

}  // namespace transport_detail

using transport_detail::BodyState;
using transport_detail::Connection;
using transport_detail::EndOfBody;
using transport_detail::Exchange;
using transport_detail::Pool;
using transport_detail::ReadFailure;

namespace {

using transport_detail::kAsTuple;

// The two-way stream of a protocol switch.
class UpgradedStream : public ByteStream {
 public:
  explicit UpgradedStream(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~UpgradedStream() override { conn_->Close(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty())
      co_return std::size_t{0};
    if (std::size_t n = conn_->TakeBuffered(buf.data(), buf.size()); n > 0)
      co_return n;
    if (!conn_->socket || !conn_->socket->is_open())
      co_return std::size_t{0};
    auto [ec, n] =
        co_await conn_->socket->async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
    if (n > 0)
      co_return n;
    if (ec == asio::error::eof || !ec)
      co_return std::size_t{0};
    co_return Error(ec, "read: " + ec.message());
  }

  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    if (!conn_->socket || !conn_->socket->is_open())
      co_return Error("write: connection closed");
    auto [ec, n] = co_await asio::async_write(*conn_->socket,
                                              asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (ec)
      co_return Error(ec, "write: " + ec.message());
    co_return Result<void>();
  }

  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

void BackendResponse::Release::operator()(BackendResponse* response) const {
  // The reference the pointer held goes last: the response lives in the
  // exchange.
  transport_detail::ExchangeRef exchange =
      transport_detail::ExchangeRef::Adopt(std::exchange(response->exchange_, nullptr));
  if (!response->closed_) {
    // Not closed: drop the connection and stop the body tasks without waiting.
    exchange->ReleaseConnection(false);
    exchange->StopBodyTasksAsync();
  }
}

bool BackendResponse::has_upgraded_stream() const {
  return exchange_ != nullptr && exchange_->body.upgrade && exchange_->conn != nullptr;
}

std::unique_ptr<ByteStream> BackendResponse::TakeUpgradedStream() {
  if (!has_upgraded_stream())
    return nullptr;
  // Ownership moves to the stream, whose destructor closes the connection. The null left in
  // exchange_->conn makes has_upgraded_stream false from now on.
  return std::make_unique<UpgradedStream>(std::move(exchange_->conn));
}

asio::awaitable<void> BackendResponse::Close() {
  if (closed_ || exchange_ == nullptr)
    co_return;
  closed_ = true;
  if (!exchange_->body.ended)
    exchange_->ReleaseConnection(false);
  if (exchange_->body_tasks > 0)
    co_await transport_detail::StopBodyTasks(*exchange_);
}

namespace {

using transport_detail::EndOfBodyAtOnce;
using transport_detail::kBufferSize;

// What a body read returns without looking at the connection: the end, a
// failure already met, the cancellation, or a connection that is gone.
std::optional<Result<std::size_t>> SettledRead(const Exchange& exch, const BodyState& b) {
  if (b.ended)
    return std::size_t{0};
  if (b.failure)
    return *b.failure;
  if (exch.cancelled)
    return transport_detail::CanceledError();
  if (exch.conn.get() == nullptr)
    return Error("http: read on closed response body");
  return std::nullopt;
}

// Reads body bytes as framed on the wire, without content decoding, when
// that needs neither a read of the socket nor a wait: the bytes already
// buffered, the end, or the failure. Nullopt otherwise (ReadRaw then does
// it), with nothing changed that ReadRaw would not find as it is.
std::optional<Result<std::size_t>> ReadBuffered(Exchange& exch, BodyState& b, HeaderMap& trailer,
                                                std::span<char> buf) {
  using Kind = ResponseFraming::Kind;
  if (std::optional<Result<std::size_t>> settled = SettledRead(exch, b))
    return settled;
  Connection* c = exch.conn.get();
  auto end = [&]() -> std::optional<Result<std::size_t>> {
    if (!EndOfBodyAtOnce(exch, b))
      return std::nullopt;
    return std::size_t{0};
  };
  switch (b.kind) {
    case Kind::kNone:
      return end();
    case Kind::kLength:
    case Kind::kUntilClose: {
      bool bounded = b.kind == Kind::kLength;
      if (bounded && b.remaining == 0)
        return end();
      std::size_t want = buf.size();
      if (bounded)
        want = static_cast<std::size_t>(std::min<std::int64_t>(b.remaining, want));
      std::size_t n = c->TakeBuffered(buf.data(), want);
      if (n == 0)
        return std::nullopt;
      if (bounded)
        b.remaining -= static_cast<std::int64_t>(n);
      return n;
    }
    case Kind::kChunked:
      for (;;) {
        if (std::uint64_t pending = b.chunked.data_pending(); pending > 0) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pending, buf.size()));
          std::size_t n = c->TakeBuffered(buf.data(), want);
          if (n == 0)
            return std::nullopt;
          b.chunked.ConsumeData(n);
          return n;
        }
        Result<ChunkedDecoder::Progress> p = b.chunked.Advance(c->Buffered(), &trailer);
        if (!p) {
          b.failure = p.error();
          return p.error();
        }
        c->Consume(p->consumed);
        if (b.chunked.done())
          return end();
        if (b.chunked.data_pending() == 0)
          return std::nullopt;
      }
  }
  return std::size_t{0};
}

// Reads body bytes as framed on the wire, without content decoding.
asio::awaitable<Result<std::size_t>> ReadRaw(Exchange& exch, BodyState& b, HeaderMap& trailer,
                                             std::span<char> buf) {
  using Kind = ResponseFraming::Kind;
  if (std::optional<Result<std::size_t>> settled = SettledRead(exch, b))
    co_return *settled;
  Connection* c = exch.conn.get();
  auto fail = [&](Error e) -> Result<std::size_t> {
    b.failure = e;
    return e;
  };
  auto read_into = [&](char* dst, std::size_t n) {
    return AsyncReadDraining(*c->socket, asio::buffer(dst, n), kAsTuple);
  };

  switch (b.kind) {
    case Kind::kNone:
      co_await EndOfBody(exch, b);
      co_return std::size_t{0};
    case Kind::kLength:
    case Kind::kUntilClose: {
      bool bounded = b.kind == Kind::kLength;
      if (bounded && b.remaining == 0) {
        co_await EndOfBody(exch, b);
        co_return std::size_t{0};
      }
      std::size_t want = buf.size();
      if (bounded)
        want = static_cast<std::size_t>(std::min<std::int64_t>(b.remaining, want));
      std::size_t n = c->TakeBuffered(buf.data(), want);
      if (n == 0) {
        auto [ec, got] = co_await read_into(buf.data(), want);
        if (got == 0) {
          if (!bounded && (ec == asio::error::eof) && !exch.cancelled) {
            c->eof = true;
            co_await EndOfBody(exch, b);
            co_return std::size_t{0};
          }
          co_return fail(ReadFailure(exch, ec, true));
        }
        n = got;
      }
      if (bounded)
        b.remaining -= static_cast<std::int64_t>(n);
      co_return n;
    }
    case Kind::kChunked:
      for (;;) {
        if (std::uint64_t pending = b.chunked.data_pending(); pending > 0) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pending, buf.size()));
          std::size_t n = c->TakeBuffered(buf.data(), want);
          if (n == 0) {
            auto [ec, got] = co_await read_into(buf.data(), want);
            if (got == 0)
              co_return fail(ReadFailure(exch, ec, true));
            n = got;
          }
          b.chunked.ConsumeData(n);
          co_return n;
        }
        Result<ChunkedDecoder::Progress> p = b.chunked.Advance(c->Buffered(), &trailer);
        if (!p)
          co_return fail(p.error());
        c->Consume(p->consumed);
        if (b.chunked.done()) {
          co_await EndOfBody(exch, b);
          co_return std::size_t{0};
        }
        if (b.chunked.data_pending() > 0)
          continue;
        if (!c->MakeRoom(kMaxResponseHeadBytes))
          co_return fail(Error("malformed chunked encoding"));
        auto [ec, got] = co_await read_into(c->rbuf.get() + c->rend, c->rcap - c->rend);
        if (got == 0)
          co_return fail(ReadFailure(exch, ec, true));
        c->rend += got;
      }
  }
  co_return std::size_t{0};
}

}  // namespace

asio::awaitable<Result<std::size_t>> BackendResponse::Read(std::span<char> buf) {
  if (exchange_ == nullptr || exchange_->body.delivered_end)
    co_return std::size_t{0};
  if (closed_)
    co_return Error("http: read on closed response body");
  if (buf.empty())
    co_return std::size_t{0};
  BodyState& b = exchange_->body;
  if (b.failure)
    co_return *b.failure;
  if (!b.gunzip) {
    std::optional<Result<std::size_t>> at_once = ReadBuffered(*exchange_, b, trailer, buf);
    Result<std::size_t> n = std::size_t{0};
    if (at_once) {
      n = std::move(*at_once);
    } else {
      n = co_await ReadRaw(*exchange_, b, trailer, buf);
    }
    if (n && *n == 0)
      b.delivered_end = true;
    co_return n;
  }

  for (;;) {
    Result<std::size_t> decoded = b.gunzip->Decode(buf);
    if (!decoded) {
      b.failure = decoded.error();
      co_return *b.failure;
    }
    if (*decoded > 0)
      co_return decoded;
    if (b.raw_eof) {
      if (Result<void> end = b.gunzip->Finish(); !end) {
        b.failure = end.error();
        co_return *b.failure;
      }
      b.delivered_end = true;
      co_return std::size_t{0};
    }
    Result<std::size_t> n = co_await ReadRaw(*exchange_, b, trailer, b.gunzip->InputSpace());
    if (!n)
      co_return n.error();
    if (*n == 0) {
      b.raw_eof = true;
    } else {
      b.gunzip->Filled(*n);
    }
  }
}

}  // namespace ostrel
