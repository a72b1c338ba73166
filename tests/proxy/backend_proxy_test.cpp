/*
 * Runs the reverse proxy against scripted backends and checks both sides of the exchange: the
 * bytes the backend received and the head, body, trailers and events that reached the client's
 * writer. The fixture's Serve builds a proxy and a request, lets the test adjust them, and drives
 * the exchange as a coroutine on the shard while the test thread waits. The response recorder
 * belongs to the fixture, so its pointer stays valid for the assertions until the next Serve
 * replaces it. Failure tests also capture stderr, because the reason behind a 502 is visible in
 * the log and not in the response. The upgrade test adds a socket pair and a client thread to play
 * a real two-way connection.
 */
#include "proxy/backend_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "tests/support/memory_writer.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/shard.h"
#include "tests/support/transport_helpers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One end of a socket pair as the client's connection after a take-over,
// with bytes the server had already read from it.
class PairStream : public ByteStream {
 public:
  PairStream(asio::local::stream_protocol::socket socket, std::string buffered)
      : socket_(std::move(socket)), buffered_(std::move(buffered)) {}
  // Hands out the already read bytes before touching the socket, so the order of the stream is
  // kept. A small span takes just a part of them: with "early;" buffered and room for 4, the first
  // call gives "earl" and the next "y;". A result of 0 means the peer has finished sending.
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (!buffered_.empty()) {
      std::size_t n = std::min(buf.size(), buffered_.size());
      std::memcpy(buf.data(), buffered_.data(), n);
      buffered_.erase(0, n);
      co_return n;
    }
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::experimental::as_tuple(asio::use_awaitable));
    // End of file is not an error here: it falls through and returns n, which is 0. Bytes that
    // arrived together with an error are returned as data too.
    if (ec && n == 0 && ec != asio::error::eof)
      co_return Error(ec);
    co_return n;
  }
  // async_write completes when the whole span has been sent or an error stops it, so callers need
  // no loop for short writes.
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Error(ec.message());
    co_return Result<void>();
  }
  // The error code overload keeps a failing close from throwing.
  void Close() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
  std::string buffered_;
};

std::string ReadRequest(Peer& peer) {
  std::string head = peer.ReadHead();
  // "Content-Length: " is 16 characters long, hence the offset below; stoul stops at the carriage
  // return after the digits. The search is case-sensitive, so it relies on the proxy writing the
  // canonical spelling.
  std::size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos)
    return head + peer.ReadExactly(std::stoul(head.substr(cl + 16)));
  return head;
}

class BackendProxyTest : public ::testing::Test {
 protected:
  // The shard stops before the members are destroyed, so no coroutine is still running on it when
  // the writer, proxy and dialer go.
  void TearDown() override { shard_.Stop(); }

  // Serves one request through a proxy to `endpoint`; `setup` adjusts the
  // request and the writer before Serve. Returns whether the response was
  // aborted.
  bool Serve(const BackendEndpoint& endpoint, MemoryResponse*& writer_out,
             const std::function<void(Request&, MemoryResponse&)>& setup = nullptr) {
    // The proxy is kept in the fixture and not in a local, so it outlives the exchange.
    proxy_ = newReverseProxy(dialer_, endpoint.network, endpoint.address);
    return shard_.Run([&]() -> asio::awaitable<bool> {
      RequestContext ctx;
      // Request holds plain pointers to its body and context. Both live in the coroutine's frame,
      // which lasts until the exchange is over; a body supplied by `setup` must last equally long.
      FakeBody no_body({});
      Request req;
      req.method = "GET";
      req.host = "example.com";
      req.url.path = "/app/x";
      req.body = &no_body;
      req.context = &ctx;
      writer_ = std::make_unique<MemoryResponse>(ctx);
      // Published before `setup` and Serve run, so the test has its pointer even when the response
      // is aborted.
      writer_out = writer_.get();
      if (setup)
        setup(req, *writer_);
      bool aborted = false;
      try {
        co_await proxy_->Serve(req, writer_->writer());
      } catch (const AbortResponseError&) {
        // Just the abort exception is turned into a result. Another exception type leaves the
        // coroutine and is not mistaken for an abort.
        aborted = true;
      }
      ctx.Cancel();
      // Finish is what completes a normal response. It is skipped after an abort, which lets tests
      // tell a cut-off response by `ended` staying false.
      if (!aborted)
        co_await writer_->Finish();
      co_return aborted;
    });
  }

  Shard shard_;
  std::shared_ptr<BackendDialer> dialer_ = std::make_shared<BackendDialer>();
  std::shared_ptr<RequestHandler> proxy_;
  std::unique_ptr<MemoryResponse> writer_;
};

// Compares the whole outbound request as one string, so a header that leaks through, goes missing
// or changes place fails the test.
TEST_F(BackendProxyTest, SendsACleanedCopy) {
  ScriptedBackend* self = nullptr;
  ScriptedBackend b([&](Peer& peer, int) {
    // `self` is still null when the lambda is created, but it is captured by reference and set
    // before Serve makes the first connection.
    self->Record(ReadRequest(peer));
    peer.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  self = &b;
  MemoryResponse* w = nullptr;
  FakeBody body({"hello"});
  Serve(b.endpoint(), w, [&](Request& req, MemoryResponse&) {
    req.method = "POST";
    // The query is parsed and written anew: %41 decodes to A, the keys are sorted, and c is
    // dropped because %4 is an incomplete escape. The result is "a=A&b=1".
    req.url.raw_query = "b=1&a=%41&c=%4";
    req.header.Add("X-Forwarded-For", "10.0.0.1");
    // Naming X-Private here makes it a header of this one connection, so it must vanish along with
    // Connection itself. Keep-Alive and the client's X-Forwarded-For are expected to go as well,
    // and Te keeps just "trailers".
    req.header.Add("Connection", "keep-alive, X-Private");
    req.header.Add("X-Private", "secret");
    req.header.Add("Keep-Alive", "timeout=5");
    req.header.Add("Te", "trailers, deflate");
    req.header.Add("Accept", "*/*");
    req.body = &body;
    req.content_length = 5;
  });
  EXPECT_EQ(w->status, 204);
  ASSERT_EQ(b.received().size(), 1u);
  // The gzip line was not in the inbound request: it is added because the client named no encoding
  // of its own.
  EXPECT_EQ(b.received()[0],
            "POST /app/x?a=A&b=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n"
            "Accept: */*\r\nTe: trailers\r\nAccept-Encoding: gzip\r\n\r\nhello");
  EXPECT_TRUE(body.closed);  // the inbound body is closed when Serve returns
}

TEST_F(BackendProxyTest, RelaysHeadBodyAndTrailers) {
  struct Case {
    std::string name;
    std::string response;
    std::string want_head;
    std::string want_body;
    std::vector<std::string> want_events;
    // The writer's header map after the response has ended, which by then also holds the trailers.
    std::string want_final_header;
    std::string want_trailers;  // as the core sends them
  };
  // An announced trailer is stored under its own name. Once an unannounced one turns up, as X-B
  // does in the second case, they are stored with the "Trailer:" prefix, X-A included. The events
  // show the flushing: a chunked body is pushed after the head, after the data and once more
  // before the end, while a declared length causes no push unless the content type is an event
  // stream.
  const std::vector<Case> cases = {
      {"chunked with announced trailers",
       "HTTP/1.1 201 Created\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: t\r\nX-Keep: k\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\nContent-Type: text/plain\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n",
       "X-Keep: k\nContent-Type: text/plain\nTrailer: X-Sum\n",
       "hello",
       {"head", "push", "body 5", "push", "push", "end"},
       "X-Keep: k\nContent-Type: text/plain\nTrailer: X-Sum\nX-Sum: 42\n",
       "X-Sum: 42\n"},
      {"unannounced trailers go under the prefix",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-A: 1\r\nX-B: 2\r\nX-B: 3\r\n\r\n",
       "Trailer: X-A\n",
       "hi",
       {"head", "push", "body 2", "push", "push", "end"},
       "Trailer: X-A\nTrailer:X-A: 1\nTrailer:X-B: 2\nTrailer:X-B: 3\n",
       "X-A: 1\nX-B: 2\nX-B: 3\n"},
      {"declared length is not flushed piece by piece",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "Content-Length: 5\n",
       "hello",
       {"head", "body 5", "end"},
       "Content-Length: 5\n",
       ""},
      {"event streams are flushed even with a length",
       "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\nContent-Length: "
       "5\r\n\r\nhello",
       "Content-Type: Text/Event-Stream; charset=utf-8\nContent-Length: 5\n",
       "hello",
       {"head", "push", "body 5", "push", "end"},
       "Content-Type: Text/Event-Stream; charset=utf-8\nContent-Length: 5\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      peer.Write(c.response);
    });
    MemoryResponse* w = nullptr;
    EXPECT_FALSE(Serve(b.endpoint(), w, [](Request& req, MemoryResponse&) {
      // With an encoding named by the client the transport does not ask for gzip itself, so the
      // response is relayed without decoding.
      req.header.Add("Accept-Encoding", "identity");
    }));
    EXPECT_EQ(DumpHeader(w->head), c.want_head);
    EXPECT_EQ(w->body, c.want_body);
    EXPECT_EQ(w->events, c.want_events);
    EXPECT_EQ(DumpHeader(w->writer().Header()), c.want_final_header);
    EXPECT_EQ(DumpHeader(w->trailers), c.want_trailers);
  }
}

TEST_F(BackendProxyTest, InformationalAnswersAreRelayed) {
  ScriptedBackend b([](Peer& peer, int) {
    ReadRequest(peer);
    peer.Write(
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  MemoryResponse* w = nullptr;
  Serve(b.endpoint(), w);
  // The 103 is recorded apart from the final head, and its Link header must not show up in that
  // head.
  EXPECT_EQ(w->interim, std::vector<std::string>{"103 Link: </a.css>\n"});
  EXPECT_EQ(DumpHeader(w->head), "Content-Length: 2\n");
  EXPECT_EQ(w->body, "ok");
}

TEST_F(BackendProxyTest, FailuresBeforeTheAnswerGive502) {
  std::string down = "127.0.0.1:" + UnusedLoopbackPort();

  struct Case {
    std::string name;
    std::function<void(Request&, MemoryResponse&)> setup;
    std::string want_log;
  };
  // The address is dead in each case, yet the last two report their own errors: the host and the
  // upgrade type are checked before a dial is tried. The line feed in the protocol name is
  // escaped, which keeps the log entry on one line.
  const std::vector<Case> cases = {
      {"backend down", nullptr,
       "http: proxy error: dial tcp " + down + ": connect: Connection refused\n"},
      {"no host", [](Request& req, MemoryResponse&) { req.host = ""; },
       "http: proxy error: http: no Host in request URL\n"},
      {"bad upgrade type",
       [](Request& req, MemoryResponse&) {
         req.header.Add("Connection", "Upgrade");
         req.header.Add("Upgrade", "web\nsocket");
       },
       "http: proxy error: client tried to switch to invalid protocol \"web\\nsocket\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryResponse* w = nullptr;
    ::testing::internal::CaptureStderr();
    Serve({"tcp", down}, w, c.setup);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w->status, 502);
    EXPECT_EQ(w->body, "");
    // Guards the substr below, which would throw on a log shorter than 20 characters; the expected
    // texts are all longer than that. Those first 20 characters are the date and time.
    ASSERT_GE(log.size(), c.want_log.size());
    EXPECT_EQ(log.substr(20), c.want_log);
  }
}

TEST_F(BackendProxyTest, FailuresInTheBodyAbort) {
  // The backend stops in the middle of a body: one log line, cut off; the
  // bytes of a declared length had not left the response buffer, so not
  // even the head went out.
  {
    ScriptedBackend b([](Peer& peer, int) {
      ReadRequest(peer);
      // Ten bytes are promised and three sent; the script then returns, which ends the connection.
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    });
    MemoryResponse* w = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Serve(b.endpoint(), w));
    std::string log = ::testing::internal::GetCapturedStderr();
    // Zero means that no head was ever written to the client.
    EXPECT_EQ(w->status, 0);
    EXPECT_EQ(w->body, "");
    EXPECT_FALSE(w->ended);
    // The minimum keeps substr in range when nothing was logged, so the comparison fails cleanly
    // instead of throwing.
    EXPECT_EQ(log.substr(std::min<std::size_t>(20, log.size())),
              "http: proxy read error during body copy: unexpected EOF\n");
  }
  // The client cannot take the body: cut off without a log line.
  {
    std::atomic<bool> closed{false};
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      closed = peer.WaitForClose(2000ms);
    });
    MemoryResponse* w = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(
        Serve(b.endpoint(), w, [](Request&, MemoryResponse& fw) { fw.fail_writes = true; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The script stores `closed` as its last step, so it must have finished before the flag is
    // read.
    b.WaitIdle();
    EXPECT_TRUE(closed.load());  // the backend connection was closed
  }
}

TEST_F(BackendProxyTest, ProtocolSwitch) {
  ScriptedBackend b([](Peer& peer, int) {
    std::string req = ReadRequest(peer);
    // Without the upgrade headers the script hangs up unanswered, so a proxy that strips them
    // fails the exchange.
    if (req.find("Connection: Upgrade\r\n") == std::string::npos ||
        req.find("Upgrade: websocket\r\n") == std::string::npos) {
      return;
    }
    // The first payload bytes share a write with the head, so the proxy may have read them along
    // with it and must still pass them on. The client expects canonical, sorted header names,
    // although "upgrade" is sent in lower case.
    peer.Write(
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: abc\r\n\r\nfrom-backend;");
    // 6 bytes of "early;" plus 9 of "ping;late" make the 15.
    std::string got = peer.ReadExactly(15);  // "early;" from the server's buffer, then "ping;late"
    peer.Write("echo:" + got);
  });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // When the exchange fails, nothing closes the server's end before the
  // client is joined: the client's reads give up instead of waiting forever.
  timeval read_limit{10, 0};
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit), 0);
  MemoryResponse* w = nullptr;
  // Serve blocks the test thread until the tunnel ends, so the client needs a thread of its own.
  std::thread client([&] {
    // The client reads the 101 head and the backend's bytes, sends more,
    // reads the echo, then hangs up.
    std::string got;
    char buf[512];
    while (got.find("echo:early;ping;late") == std::string::npos) {
      ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
      // The word "sent" is a marker appended to the local string, not something received. It makes
      // the client write once, and its place in the expected text shows that the backend's bytes
      // came before the echo.
      if (got.find("from-backend;") != std::string::npos && got.find("sent") == std::string::npos) {
        ::write(fds[1], "ping;late", 9);
        got += "sent";
      }
    }
    EXPECT_EQ(got,
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
              "Sec-Websocket-Accept: abc\r\nUpgrade: websocket\r\n\r\nfrom-backend;sent"
              "echo:early;ping;late");
    ::close(fds[1]);
  });
  EXPECT_FALSE(Serve(b.endpoint(), w, [&](Request& req, MemoryResponse& fw) {
    req.header.Add("Connection", "Upgrade");
    req.header.Add("Upgrade", "websocket");
    // The setup callback runs inside the shard's coroutine, and the socket is bound to that
    // shard's context. assign hands fds[0] over to it, so the test never closes that end itself.
    asio::local::stream_protocol::socket socket(shard_.context());
    socket.assign(asio::local::stream_protocol(), fds[0]);
    // "early;" arrived before the 101 and sits in the server's buffer.
    fw.take_over = std::make_unique<PairStream>(std::move(socket), "early;");
  }));
  client.join();
  // The 101 head travelled over the taken-over stream, so the ordinary writer saw no status.
  EXPECT_EQ(w->status, 0);
}

TEST_F(BackendProxyTest, RefusedProtocolSwitches) {
  struct Case {
    std::string name;
    std::string response;
    // When false, the client sends a plain request and the 101 comes unasked.
    bool client_upgrade;
    std::string want_log;
  };
  // With no upgrade on either side both protocol names are empty and therefore match, so the
  // fourth case gets past the comparison and fails later, for want of a writable body. In the last
  // case the protocols agree, but `take_over` is left unset and the writer cannot give up its
  // connection.
  const std::vector<Case> cases = {
      {"other protocol",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", true,
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was "
       "requested\n"},
      {"unprintable protocol",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
       "web\xc3\xb6socket\r\n\r\n",
       true,
       "http: proxy error: backend tried to switch to invalid protocol \"web\xc3\xb6socket\"\n"},
      {"no upgrade headers", "HTTP/1.1 101 Switching Protocols\r\n\r\n", true,
       "http: proxy error: backend tried to switch protocol \"\" when \"websocket\" was "
       "requested\n"},
      {"nothing asked, nothing to switch to", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
       "http: proxy error: internal error: 101 switching protocols response with non-writable "
       "body\n"},
      {"take-over not supported",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       true,
       "http: proxy error: http: cannot switch protocols on this response writer: connection "
       "take-over is not supported over HTTP/2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed{false};
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      peer.Write(c.response);
      closed = peer.WaitForClose(2000ms);
    });
    MemoryResponse* w = nullptr;
    ::testing::internal::CaptureStderr();
    Serve(b.endpoint(), w, [&](Request& req, MemoryResponse&) {
      if (!c.client_upgrade)
        return;
      req.header.Add("Connection", "Upgrade");
      req.header.Add("Upgrade", "websocket");
    });
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w->status, 502);
    EXPECT_EQ(log.substr(std::min<std::size_t>(20, log.size())), c.want_log);
    b.WaitIdle();
    // A backend that has answered 101 no longer speaks plain HTTP on that connection, so it must
    // be closed and not kept for reuse.
    EXPECT_TRUE(closed.load());
  }
}

}  // namespace
}  // namespace ostrel
