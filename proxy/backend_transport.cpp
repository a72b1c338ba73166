#include "proxy/backend_transport.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "http/request.h"
#include "proxy/transport_parts.h"

namespace ostrel {

using transport_detail::BodyState;
using transport_detail::Connection;
using transport_detail::EndOfBody;
using transport_detail::Exchange;
using transport_detail::kAsTuple;
using transport_detail::Pool;
using transport_detail::ReadFailure;

BackendTransport::BackendTransport(std::shared_ptr<const BackendDialer> dialer,
                                   BackendEndpoint endpoint,
                                   std::shared_ptr<IdleConnectionBudget> budget)
    : pool_(std::make_shared<Pool>(std::move(dialer), std::move(endpoint), std::move(budget))) {}

BackendTransport::~BackendTransport() = default;

const BackendEndpoint& BackendTransport::endpoint() const {
  return pool_->endpoint;
}

std::size_t BackendTransport::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [key, entry] : pool_->keys) {
    if (std::shared_ptr<transport_detail::KeyShared> state = entry.state.lock()) {
      for (const transport_detail::KeyShared::Slot& slot : state->slots)
        n += transport_detail::IsConnection(slot.conn.load());
    }
  }
  return n;
}

namespace {

// Tells whether the request may reach the backend twice: by its method, or by a header with which
// the client declares it repeatable. PUT and DELETE are not listed and need the header.
bool IsReplayable(const OutboundRequest& req) {
  if (req.method.empty() || req.method == "GET" || req.method == "HEAD" ||
      req.method == "OPTIONS" || req.method == "TRACE") {
    return true;
  }
  return req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

struct Attempt {
  bool answered = false;  // a final head arrived: the exchange's response holds it
  std::optional<Error> error;
  bool nothing_written = false;
  bool before_response = true;  // no byte of a response had arrived
  bool read_failure = false;    // end of stream or a read error
};

// Sends what the socket takes of `bytes` now, without waiting.
std::size_t SendNow(Connection& c, std::string_view bytes, asio::error_code& ec) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(c.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    // A full socket buffer is no error: 0 is returned with ec untouched, and the caller goes on
    // with a waiting write.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

// One exchange on exch.conn: write the request, read the response head into
// the exchange's response.
asio::awaitable<Attempt> RoundTrip(Exchange& x, OutboundRequest& req, BodyFraming framing,
                                   bool add_gzip) {
  Attempt at;
  std::shared_ptr<Connection> conn = x.conn;
  Connection& c = *conn;
  auto fail = [&](Error e) {
    at.error = std::move(e);
    x.ReleaseConnection(false);
  };

  // The head usually fits the socket at once: sent without an operation
  // object and a trip through the event loop.
  const std::string& head = x.head;
  asio::error_code wec;
  std::size_t sent = SendNow(c, head, wec);
  if (!wec && sent < head.size()) {
    auto [ec, n] = co_await asio::async_write(
        *c.socket, asio::buffer(head.data() + sent, head.size() - sent), kAsTuple);
    wec = ec;
    sent += n;
  }
  if (wec) {
    at.nothing_written = sent == 0;
    fail(x.cancelled ? transport_detail::CanceledError() : transport_detail::WriteBroke(wec));
    co_return at;
  }
  bool has_body = framing == BodyFraming::kContentLength || framing == BodyFraming::kChunked;
  if (has_body) {
    ++x.body_tasks;
    x.writer_started = true;
    asio::co_spawn(
        x.executor,
        transport_detail::RunWriter(transport_detail::ExchangeRef(&x), conn, &req, framing),
        asio::bind_cancellation_slot(x.writer_stop.slot(),
                                     LogEscapedFailure{"http: backend request body task"}));
  }

  BackendResponseHead& head_fields = x.head_fields;
  int informational = 0;
  std::size_t scan = 0;
  for (;;) {
    if (x.cancelled) {
      fail(transport_detail::CanceledError());
      co_return at;
    }
    std::string_view data = c.Buffered();
    std::size_t len = data.empty() ? 0 : FindResponseHeadEnd(data, scan);
    if (len == 0) {
      if (x.writer_error) {
        fail(*x.writer_error);
        co_return at;
      }
      if (data.size() > kMaxResponseHeadBytes || !c.MakeRoom(kMaxResponseHeadBytes + 1)) {
        fail(Error(std::string(transport_detail::kHeadTooLargeText)));
        co_return at;
      }
      auto [ec, n] = co_await AsyncReadDraining(
          *c.socket, asio::buffer(c.rbuf.get() + c.rend, c.rcap - c.rend), kAsTuple);
      if (n > 0) {
        c.rend += n;
        at.before_response = false;
        continue;
      }
      at.read_failure = !x.cancelled && ec != asio::error::operation_aborted;
      fail(ReadFailure(x, ec, !at.before_response));
      co_return at;
    }
    if (len > kMaxResponseHeadBytes) {
      fail(Error(std::string(transport_detail::kHeadTooLargeText)));
      co_return at;
    }
    Result<void> parsed = ParseResponseHead(data.substr(0, len), head_fields);
    c.Consume(len);
    scan = 0;
    if (!parsed) {
      fail(parsed.error());
      co_return at;
    }
    if (head_fields.status >= 100 && head_fields.status <= 199 && head_fields.status != 101) {
      if (++informational > transport_detail::kMaxInformational) {
        fail(Error(std::string(transport_detail::kTooManyInformationalText)));
        co_return at;
      }
      if (req.on_informational != nullptr) {
        Result<void> r =
            co_await req.on_informational->OnInformational(head_fields.status, head_fields.header);
        if (x.cancelled) {
          fail(transport_detail::CanceledError());
          co_return at;
        }
        if (!r) {
          fail(r.error());
          co_return at;
        }
      }
      continue;
    }
    break;
  }
  c.ShrinkBuffer();

  bool head_request = req.method == "HEAD";
  Result<ResponseFraming> framing_r = PrepareResponseFraming(head_fields, head_request);
  if (!framing_r) {
    fail(framing_r.error());
    co_return at;
  }
  ResponseFraming& rf = *framing_r;
  x.head_done = true;
  x.status = head_fields.status;

  // The response takes over the head's fields and reason phrase; the head
  // keeps the response's former storage for the next exchange.
  BackendResponse& r = x.response;
  r.proto_major = head_fields.proto_major;
  r.proto_minor = head_fields.proto_minor;
  r.status = head_fields.status;
  r.status_text.swap(head_fields.status_text);
  r.header.AdoptFields(head_fields.header);
  r.content_length = rf.declared_length;
  r.trailer_names.swap(rf.trailer_names);
  BodyState& b = x.body;
  b.kind = rf.kind;
  b.remaining = rf.length;
  b.close_after = rf.close;
  b.upgrade = rf.upgrade;

  bool has_response_body = rf.kind != ResponseFraming::Kind::kNone &&
                           !(rf.kind == ResponseFraming::Kind::kLength && rf.length == 0);
  if (add_gzip && has_response_body && (head_fields.framing_fields & kFieldContentEncoding) &&
      EqualFoldAscii(r.header.Get("Content-Encoding"), "gzip")) {
    r.header.Del("Content-Encoding");
    r.header.Del("Content-Length");
    r.content_length.reset();
    r.uncompressed = true;
    b.gunzip = std::make_unique<GzipDecoder>();
    if (Result<void> ready = b.gunzip->Init(); !ready) {
      fail(ready.error());
      co_return at;
    }
  }

  if (rf.upgrade) {
    // The connection leaves the transport; the body task, if any, stops.
    co_await transport_detail::StopBodyTasks(x);
  } else if (rf.kind == ResponseFraming::Kind::kNone) {
    // No body: the response has ended already.
    if (!transport_detail::EndOfBodyAtOnce(x, b))
      co_await EndOfBody(x, b);
  }
  at.answered = true;
  co_return at;
}

}  // namespace

asio::awaitable<Result<BackendResponsePtr>> BackendTransport::Send(OutboundRequest& req) {
  if (req.url_host.empty())
    co_return Error("http: no Host in request URL");
  if (req.context != nullptr && req.context->cancelled()) {
    co_return transport_detail::CanceledError();
  }
  auto ex = co_await asio::this_coro::executor;
  std::string host_storage;
  Result<std::string_view> host_value =
      OutgoingHostValue(req.host.empty() ? req.url_host : req.host, host_storage);
  if (!host_value)
    co_return host_value.error();
  PoolKey key = MakePoolKey(req.url_host, req.header);
  bool add_gzip = WantsTransportGzip(req);
  BodyFraming framing = ChooseBodyFraming(req);

  transport_detail::ExchangeRef exch = Exchange::Start(pool_, ex);
  Exchange& x = *exch;
  x.shard = &pool_->ShardOf(transport_detail::ContextOf(ex));
  x.key = pool_->KeyFor(key, *x.shard);
  x.request_close = req.close || HasToken(req.header.Get("Connection"), "close");
  if (req.context != nullptr)
    req.context->OnCancel(x.cancel_hook, &Exchange::CancelThunk, &x);

  // An open-ended body of a method that rarely has one: a body that ends at
  // once counts as none.
  if (framing == BodyFraming::kChunked && ProbesOpenEndedBody(req.method)) {
    x.probe_running = true;
    ++x.body_tasks;
    asio::co_spawn(ex, transport_detail::RunProbe(exch, req.body),
                   asio::bind_cancellation_slot(
                       x.probe_stop.slot(), LogEscapedFailure{"http: backend body probe task"}));
    if (x.probe_running) {
      x.StartLimit(transport_detail::kProbeWait);
      while (x.probe_running && !x.cancelled && !x.limit_passed)
        co_await x.event.Wait();
      x.StopLimit();
    }
    if (!x.probe_running && x.probe_eof)
      framing = BodyFraming::kNone;
  }
  bool has_body = framing == BodyFraming::kContentLength || framing == BodyFraming::kChunked;

  if (Result<void> r = AppendRequestHead(x.head, req, *host_value, framing, add_gzip); !r) {
    co_await transport_detail::StopBodyTasks(x);
    co_return r.error();
  }

  for (;;) {
    if (x.cancelled || !transport_detail::TakeIdleOfThisShard(x)) {
      Result<void> got = co_await transport_detail::Acquire(x);
      if (!got) {
        co_await transport_detail::StopBodyTasks(x);
        co_return got.error();
      }
    }
    bool reused = x.conn->reused;
    Attempt at = co_await RoundTrip(x, req, framing, add_gzip);
    if (at.answered) {
      // The response pointer takes over this coroutine's reference.
      transport_detail::Access::exchange(x.response) = exch.release();
      co_return BackendResponsePtr(&x.response);
    }
    if (x.cancelled) {
      co_await transport_detail::StopBodyTasks(x);
      co_return transport_detail::CanceledError();
    }
    bool again =
        reused && !has_body &&
        (at.nothing_written || (IsReplayable(req) && at.before_response && at.read_failure));
    if (again)
      continue;
    co_await transport_detail::StopBodyTasks(x);
    co_return *at.error;
  }
}

}  // namespace ostrel
