/*
 * Tests the client side of HTTP/1.1 towards a backend: the bytes of requests, the parsing of
 * responses, pooling and replay of connections, dial errors, cancellation and bodies that fail. A
 * test starts a scripted backend, points the fixture's transport at it and calls Exchange, which
 * runs one request on the shard and brings back an Outcome to compare. Transports are created from
 * the test thread but destroyed on the shard, where their connections live. Tests usually close
 * the transport before the backend goes out of scope, so that scripts still reading an idle
 * connection see it end. Timing checks use bounded polling or wide limits, because backend and
 * transport run concurrently.
 */
#include "proxy/backend_transport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/shard.h"
#include "tests/support/transport_helpers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Reads one request (head and body) from `peer`; "" when the connection ends.
std::string ReadRequest(Peer& peer) {
  // Framing follows the head: a declared length is read exactly, a chunked body up to its end, and
  // otherwise the request is taken to have no body. An empty head is how a keep-alive script
  // learns that the transport has closed the connection.
  std::string head = peer.ReadHead();
  if (head.empty())
    return "";
  std::size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    std::size_t n = std::stoul(head.substr(cl + 16));
    return head + peer.ReadExactly(n);
  }
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    // The chunk framing stays in the returned text, so tests can compare sizes and trailers as
    // they were on the wire.
    return head + peer.ReadChunked();
  }
  return head;
}

// Answers every request of a connection with `response`, recording them.
ScriptedBackend::Script KeepAlive(ScriptedBackend*& self, std::string response) {
  // `self` is captured by reference because the backend is constructed from this very script; the
  // caller sets the pointer before the first request. The response is copied, so a temporary may
  // be passed.
  return [&self, response](Peer& peer, int) {
    for (;;) {
      std::string req = ReadRequest(peer);
      if (req.empty())
        return;
      self->Record(req);
      peer.Write(response);
    }
  };
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
  // complete without a loop for more output. The string is cut to the bytes really produced
  // afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Owns the shard, the dialer and at most one transport at a time. Tests that need a second
// transport create it themselves, run it through ExchangeOn and must destroy it on the shard.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shard's reactor opens its descriptors on first use; do that now so
    // that descriptor counts in tests see only what the transport opens.
    shard_.Run([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      BackendSocket socket(ex);
    });
  }

  void TearDown() override {
    // Once the shard has stopped nothing can be run on it, so a transport that is left over is
    // destroyed here on the test thread. Tests that go on to check descriptors or closed
    // connections call CloseTransport themselves beforehand.
    shard_.Stop();
    transport_.reset();
  }

  // Replaces the current transport, so a reference returned by an earlier call is no longer valid.
  // The dialer is taken from `dialer_` at this moment; a test that wants its own must set it
  // first. By default the budget is the one shared by the process.
  BackendTransport& Transport(
      BackendEndpoint endpoint,
      std::shared_ptr<IdleConnectionBudget> budget = IdleConnectionBudget::ForProcess()) {
    CloseTransport();
    transport_ = std::make_unique<BackendTransport>(dialer_, std::move(endpoint), budget);
    return *transport_;
  }

  // Destroys the transport on its shard, closing its idle connections.
  void CloseTransport() {
    // May be called repeatedly, or before a transport exists.
    if (!transport_)
      return;
    shard_.Run([&]() -> asio::awaitable<void> {
      transport_.reset();
      co_return;
    });
  }

  Outcome Exchange(OutboundRequest req, std::size_t read_size = 1000) {
    return ExchangeOn(*transport_, std::move(req), read_size);
  }
  Outcome ExchangeOn(BackendTransport& transport, OutboundRequest req,
                     std::size_t read_size = 1000) {
    // Run blocks until the coroutine has ended, which is why capturing the parameters by reference
    // is sound here. `read_size` is passed on to the reading of the body.
    return shard_.Run([&]() -> asio::awaitable<Outcome> {
      co_return co_await SendAndRead(transport, req, read_size);
    });
  }

  // Waits (bounded) until the pool holds `n` idle connections.
  bool WaitIdleCount(std::size_t n) {
    // 500 rounds of 2 ms give about one second before the wait is given up.
    for (int i = 0; i < 500; ++i) {
      if (transport_->IdleCount() == n)
        return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  Shard shard_;
  std::shared_ptr<BackendDialer> dialer_ = std::make_shared<BackendDialer>();
  std::unique_ptr<BackendTransport> transport_;
};

// Sends the cases one after another and compares the raw text the backend recorded. The expected
// strings fix the order too: Host first, then a user agent, then the framing of the body, then the
// other headers sorted by name, and last the gzip line the transport adds.
TEST_F(TransportTest, WritesRequestsByteForByte) {
  ScriptedBackend* backend = nullptr;
  ScriptedBackend b(KeepAlive(backend, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  backend = &b;
  Transport(b.endpoint());

  struct Case {
    std::string name;
    std::function<OutboundRequest()> make;
    std::string want;
  };
  // The requests point to these bodies and trailers without owning them, so they are declared
  // outside the lambdas that build the requests. Reading uses a body up, so no two cases share
  // one.
  FakeBody fixed({"hel", "lo"});
  FakeBody chunked({"abc", "de"});
  FakeBody ends_at_once({});
  FakeBody slow({"x"}, 300ms);
  HeaderMap trailer_values;
  trailer_values.Add("X-Sum", "5");
  // The Trailer line is expected with canonical, sorted names: "X-Alpha,X-Sum". X-Alpha has no
  // value in the map, so it is announced but absent after the last chunk.
  std::vector<std::string> trailer_names = {"x-sum", "X-Alpha"};
  const std::vector<Case> cases = {
      {"get without user agent asks for gzip",
       [] {
         OutboundRequest r = Get("example.com", "/p");
         r.raw_query = "q=1";
         r.header.Add("X-B", "2");
         r.header.Add("Accept", "*/*");
         return r;
       },
       "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nX-B: 2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"empty user agent and own encoding",
       [] {
         OutboundRequest r = Get("h");
         // An empty value means that no User-Agent line is sent at all. The client's own
         // Accept-Encoding also stops the transport from adding gzip.
         r.header.Add("User-Agent", "");
         r.header.Add("Accept-Encoding", "br");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n"},
      {"user agent and range",
       [] {
         OutboundRequest r = Get("h");
         r.header.Add("User-Agent", "curl/8.0");
         // A range counts bytes of the encoded form, so asking for gzip would change what the
         // client gets; no Accept-Encoding is added.
         r.header.Add("Range", "bytes=0-1");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.0\r\nRange: bytes=0-1\r\n\r\n"},
      {"head never asks for gzip",
       [] {
         OutboundRequest r = Get("h");
         r.method = "HEAD";
         return r;
       },
       "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"post without body",
       [] {
         OutboundRequest r = Get("h", "/form");
         // A POST without a body says so with "Content-Length: 0", whereas the GET cases send no
         // length.
         r.method = "POST";
         return r;
       },
       "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"declared length",
       [&] {
         OutboundRequest r = Get("h", "/up");
         r.method = "PUT";
         r.body = &fixed;
         r.content_length = 5;
         return r;
       },
       "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n\r\nhello"},
      {"chunked with trailers",
       [&] {
         OutboundRequest r = Get("h", "/c");
         r.method = "POST";
         r.body = &chunked;
         // -1 stands for a length that is not known in advance, which leads to chunked coding.
         // Here each piece of the body becomes one chunk, 3 bytes and then 2.
         r.content_length = -1;
         r.trailer_names = trailer_names;
         r.trailer_values = &trailer_values;
         return r;
       },
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Alpha,X-Sum\r\n"
       "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n"},
      {"get whose open-ended body ends at once has none",
       [&] {
         OutboundRequest r = Get("h");
         // The length is unknown, but the body ends before it has produced a byte, so the request
         // goes out with no framing headers at all.
         r.body = &ends_at_once;
         r.content_length = -1;
         return r;
       },
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"get whose open-ended body is slow goes chunked",
       [&] {
         OutboundRequest r = Get("h");
         r.method = "DELETE";
         // The first byte takes 300 ms. The transport cannot tell yet whether the body is empty,
         // so it commits to chunked coding, and the byte follows as a chunk of size 1.
         r.body = &slow;
         r.content_length = -1;
         return r;
       },
       "DELETE / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n"},
      {"close and non-ascii host",
       [] {
         // The literal is split because the c that follows would be read as a further digit of the
         // hex escape. On the wire the name is in its ASCII form, with the port kept.
         OutboundRequest r =
             Get("b\xc3\xbc"
                 "cher.example:8080");
         r.close = true;
         r.header.Add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\nUser-Agent: ua\r\n"
       "Connection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Outcome o = Exchange(cases[i].make());
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    std::vector<std::string> got = b.received();
    // One more request than in the previous round: this also catches a request that was sent
    // twice.
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got.back(), cases[i].want);
  }
  CloseTransport();
}

// Feeds one canned response per case to the transport. A failure in the head leaves status 0 and
// an empty header; a failure in the body keeps the status, the header and the bytes that had
// arrived.
TEST_F(TransportTest, ReadsResponses) {
  struct Case {
    std::string name;
    std::string response;  // sent, then the backend closes
    std::string method = "GET";
    int status;
    std::string header;
    std::string body;
    std::string trailer = "";
    // Empty when the length is unknown, as for chunked bodies and those that run until the
    // connection closes. That differs from 0, which the 204 case reports.
    std::optional<std::int64_t> content_length = std::nullopt;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"content length",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "GET",
       200, "Content-Type: text/plain\nContent-Length: 5\n", "hello", "", 5},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\nx-more: a\r\n\r\n",
       "GET", 200, "Trailer: X-Sum\n", "hello world", "X-Sum: 42\nX-More: a\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", "GET", 200, "", "until close"},
      {"empty content length reads until close", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nabc",
       "GET", 200, "Content-Length: \n", "abc"},
      {"http/1.0", "HTTP/1.0 200 OK\r\n\r\nold", "GET", 200, "", "old"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "GET", 204, "", "", "", 0},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "HEAD", 200, "Content-Length: 9\n",
       "", "", 9},
      {"pragma", "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n", "GET", 200,
       "Pragma: no-cache\nContent-Length: 0\nCache-Control: no-cache\n", "", "", 0},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "GET", 200,
       "Content-Length: 5\n", "hel", "", 5, "unexpected EOF"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "GET",
       200, "", "hel", "", std::nullopt, "unexpected EOF"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET", 200, "",
       "", "", std::nullopt, "malformed chunked encoding"},
      {"nothing at all", "", "GET", 0, "", "", "", std::nullopt, "EOF"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "GET", 0, "", "", "", std::nullopt,
       "unexpected EOF"},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", "GET", 0, "", "", "", std::nullopt,
       "invalid backend status code 099"},
      {"bad version", "HTTX/1.1 200 OK\r\n\r\n", "GET", 0, "", "", "", std::nullopt,
       "malformed HTTP version \"HTTX/1.1\""},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", "GET", 0, "", "", "", std::nullopt,
       "malformed HTTP status code \"2x0\""},
      {"bad header", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "GET", 0, "", "", "", std::nullopt,
       "malformed MIME header: missing colon: \"No colon here\""},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "GET", 0, "", "", "", std::nullopt,
       "bad Content-Length: conflicting values \"1\" and \"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      peer.Write(c.response);
    });
    Transport(b.endpoint());
    OutboundRequest req = Get("h");
    req.method = c.method;
    // Keeps the transport from asking for gzip on its own account, so the case's bytes are
    // delivered as they are.
    req.header.Add("Accept-Encoding", "identity");
    Outcome o = Exchange(req);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.header, c.header);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.trailer, c.trailer);
    EXPECT_EQ(o.content_length, c.content_length);
    CloseTransport();
    // The script uses `c` by reference, so it should be finished before the loop moves on.
    b.WaitIdle();
  }
}

TEST_F(TransportTest, ReadsLargeBodiesInPieces) {
  std::string big(300000, 'x');
  // The repeating alphabet makes lost, repeated or swapped pieces show up, which a run of equal
  // bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  std::string chunked_body;
  // 300000 bytes make four chunks of 70000, written as size 11170 in hex, and a last one of 20000,
  // written as 4e20. Such chunks span many reads of either size used below.
  for (std::size_t i = 0; i < big.size(); i += 70000) {
    std::string piece = big.substr(i, 70000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked_body += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked_body += "0\r\n\r\n";
  // The two answers belong to one connection: the first exchange, read 7 bytes at a time, gets the
  // declared length, and the second, read in 32768-byte steps, gets the chunks. If the body's end
  // were misjudged, the next response on the connection would be misread.
  ScriptedBackend b([&](Peer& peer, int) {
    ReadRequest(peer);
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
               big);
    ReadRequest(peer);
    peer.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body);
  });
  Transport(b.endpoint());
  for (std::size_t read_size : {std::size_t{7}, std::size_t{32768}}) {
    SCOPED_TRACE(read_size);
    Outcome o = Exchange(Get("h"), read_size);
    EXPECT_EQ(o.error, "");
    // Comparing inside EXPECT_TRUE keeps two 300000-byte strings out of the failure message.
    EXPECT_TRUE(o.body == big);
  }
  EXPECT_EQ(b.accepted(), 1);
}

TEST_F(TransportTest, OversizedHeadFails) {
  ScriptedBackend b([](Peer& peer, int) {
    ReadRequest(peer);
    peer.Write("HTTP/1.1 200 OK\r\nX-Big: ");
    // Eleven pieces of 1048576 bytes make 11534336, which is above the limit of 10485760. The
    // header line never ends within the limit, so the size has to be checked while the head is
    // still arriving.
    std::string filler(1 << 20, 'a');
    for (int i = 0; i < 11; ++i)
      peer.Write(filler);
    peer.Write("\r\n\r\n");
  });
  Transport(b.endpoint());
  Outcome o = Exchange(Get("h"));
  EXPECT_EQ(o.error, "http: backend response headers exceeded 10485760 bytes");

  // Just under the limit is fine.
  ScriptedBackend ok([](Peer& peer, int) {
    ReadRequest(peer);
    std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
    std::string tail = "\r\nContent-Length: 2\r\n\r\n";
    // The start line with the header name takes 24 bytes and the tail 23, which leaves 10485713
    // for the filler. The head is then exactly 10485760 bytes long with its blank line included,
    // so the limit itself is still accepted.
    head += std::string(10485760 - head.size() - tail.size(), 'a');
    peer.Write(head + tail + "ok");
  });
  Transport(ok.endpoint());
  o = Exchange(Get("h"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "ok");
}

TEST_F(TransportTest, InformationalAnswersGoToTheCallback) {
  // Keeps the code and headers of each interim response; its success result lets the transport go
  // on to the next one.
  struct Recorder : InformationalHandler {
    asio::awaitable<Result<void>> OnInformational(int code, const HeaderMap& h) override {
      seen.push_back(std::to_string(code) + " " + DumpHeader(h));
      co_return Result<void>();
    }
    std::vector<std::string> seen;
  };
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  // Five interim responses are allowed and the sixth is refused. The recorder still holds five
  // entries in the failing round, so the sixth is rejected before the callback hears of it.
  for (int count : {5, 6}) {
    SCOPED_TRACE(count);
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      std::string all;
      for (int i = 0; i < count; ++i)
        all += early;
      all += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      peer.Write(all);
    });
    Transport(b.endpoint());
    Recorder recorder;
    OutboundRequest req = Get("h");
    req.on_informational = &recorder;
    Outcome o = Exchange(req);
    if (count == 5) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.body, "ok");
      ASSERT_EQ(recorder.seen.size(), 5u);
      EXPECT_EQ(recorder.seen[4], "103 Link: </a.css>\n");
    } else {
      EXPECT_EQ(o.error, "http: too many informational responses from backend");
      EXPECT_EQ(recorder.seen.size(), 5u);
    }
    CloseTransport();
    b.WaitIdle();
  }

  // An error from the callback fails the request.
  struct Failing : InformationalHandler {
    asio::awaitable<Result<void>> OnInformational(int, const HeaderMap&) override {
      co_return Error("client gone");
    }
  } failing;
  ScriptedBackend b([&](Peer& peer, int) {
    ReadRequest(peer);
    // The final response is already on its way behind the 100, yet the callback's error wins and
    // is returned unchanged.
    peer.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Transport(b.endpoint());
  OutboundRequest req = Get("h");
  req.on_informational = &failing;
  EXPECT_EQ(Exchange(req).error, "client gone");
}

// Covers the handover of the connection after a 101: bytes sent right behind the head come out of
// the stream first, and after that both directions work.
TEST_F(TransportTest, ProtocolSwitchYieldsATwoWayStream) {
  ScriptedBackend b([](Peer& peer, int) {
    ReadRequest(peer);
    peer.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
        "EARLY");
    std::string ping = peer.ReadExactly(4);
    peer.Write("pong:" + ping);
    peer.WaitForClose(2000ms);
  });
  Transport(b.endpoint());
  std::string got = shard_.Run([&]() -> asio::awaitable<std::string> {
    RequestContext ctx;
    OutboundRequest req = Get("h");
    req.header.Add("Connection", "Upgrade");
    req.header.Add("Upgrade", "websocket");
    req.context = &ctx;
    auto sent = co_await transport_->Send(req);
    if (!sent)
      co_return sent.error().text();
    BackendResponse& resp = **sent;
    std::string out = std::to_string(resp.status) + " ";
    EXPECT_TRUE(resp.has_upgraded_stream());
    // The stream is taken out before the response is closed. It has to survive that close, since
    // the reads and writes below go through it.
    std::unique_ptr<ByteStream> stream = resp.TakeUpgradedStream();
    co_await resp.Close();
    char buf[64];
    auto n = co_await stream->ReadSome(buf);
    out.append(buf, *n);
    // The explicit length of 4 leaves out the literal's terminating zero.
    Result<void> wrote = co_await stream->Write(std::span<const char>("ping", 4));
    EXPECT_TRUE(wrote.ok());
    std::string rest;
    // "pong:ping" is 9 bytes and may come in several reads. An error or a read of 0 ends the loop,
    // so a broken stream gives a short string and not a hang.
    while (rest.size() < 9) {
      n = co_await stream->ReadSome(buf);
      if (!n || *n == 0)
        break;
      rest.append(buf, *n);
    }
    out += "|" + rest;
    stream->Close();
    ctx.Cancel();
    co_return out;
  });
  EXPECT_EQ(got, "101 EARLY|pong:ping");
  // A switched connection belongs to the stream's owner and must not return to the pool.
  EXPECT_EQ(transport_->IdleCount(), 0u);
}

// The transport undoes just the gzip it asked for. If the client named an encoding, the compressed
// bytes and their headers pass through untouched.
TEST_F(TransportTest, GzipIsDecodedOnlyWhenTheTransportAskedForIt) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "hello gzip world " + std::to_string(i) + "\n";
  std::string zipped = Gzip(text);
  // Gzip data may consist of several members in a row, and decoding has to go on after the end of
  // the first.
  std::string two_members = Gzip("first,") + Gzip("second");
  struct Case {
    std::string name;
    std::string body;
    std::string accept_encoding;  // "" for none
    bool want_decoded;
    std::string want_body;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"asked by the transport", zipped, "", true, text, ""},
      {"two members", two_members, "", true, "first,second", ""},
      {"client's own encoding", zipped, "gzip, br", false, zipped, ""},
      {"not gzip at all", "plain text", "", true, "", "gzip: incorrect header check"},
      {"truncated", zipped.substr(0, zipped.size() / 2), "", true, "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b([&](Peer& peer, int) {
      std::string req = ReadRequest(peer);
      // The backend reports in X-Asked whether the request carried the transport's own gzip line,
      // so one response shows both halves of the exchange. The upper-case GZIP checks that the
      // coding's name is matched without regard to case.
      bool asked = req.find("Accept-Encoding: gzip\r\n") != std::string::npos;
      peer.Write("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nX-Asked: " +
                 std::string(asked ? "yes" : "no") +
                 "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    });
    Transport(b.endpoint());
    OutboundRequest req = Get("h");
    if (!c.accept_encoding.empty())
      req.header.Add("Accept-Encoding", c.accept_encoding);
    Outcome o = Exchange(req, 4096);
    EXPECT_EQ(o.uncompressed, c.want_decoded);
    if (c.want_decoded) {
      // Decoding removes Content-Encoding and Content-Length, as both described the compressed
      // form; the decoded length is not known up front.
      EXPECT_EQ(o.header, "X-Asked: yes\n");
      EXPECT_EQ(o.content_length, std::nullopt);
    } else {
      EXPECT_EQ(o.header, "Content-Encoding: GZIP\nX-Asked: no\nContent-Length: " +
                              std::to_string(c.body.size()) + "\n");
    }
    EXPECT_EQ(o.error.substr(0, c.want_error.size()), c.want_error);
    // When an error is expected the body is not compared, so the test does not fix how much is
    // decoded before the failure.
    if (c.want_error.empty()) {
      EXPECT_TRUE(o.body == c.want_body);
    }
    CloseTransport();
    b.WaitIdle();
  }
}

TEST_F(TransportTest, ReusesConnections) {
  // Taken before the backend exists and compared after both it and the transport are gone, so a
  // descriptor leaked on either side shows.
  int fds_before = CountOpenFds();
  {
    ScriptedBackend* self = nullptr;
    ScriptedBackend b(KeepAlive(self, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    self = &b;
    Transport(b.endpoint());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Exchange(Get("h")).body, "ok");
    // Three requests one after another needed a single connection, which is idle again after the
    // last.
    EXPECT_EQ(b.accepted(), 1);
    EXPECT_EQ(transport_->IdleCount(), 1u);

    // "h" and "H:80" select different idle lists, but reach the same
    // backend, which sees each Host as sent; "h:80" shares the list of "h".
    EXPECT_EQ(Exchange(Get("H:80")).body, "ok");
    EXPECT_EQ(Exchange(Get("h:80")).body, "ok");
    EXPECT_EQ(b.accepted(), 2);
    EXPECT_EQ(transport_->IdleCount(), 2u);
    std::vector<std::string> got = b.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[3].find("\r\nHost: H:80\r\n"), std::string::npos);
    EXPECT_NE(got[4].find("\r\nHost: h:80\r\n"), std::string::npos);

    CloseTransport();
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
}

// Three connections to one host finish at about the same time. Two may stay idle, and the
// transport must close the third.
TEST_F(TransportTest, ThreeFinishingTogetherLeaveTwoIdle) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> closed_by_transport{0};
  ScriptedBackend b([&](Peer& peer, int) {
    ReadRequest(peer);
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // No answer is sent until all three requests have arrived, so none of them can reuse
      // another's connection. The limit of 5 s lets the test fail instead of hanging if one never
      // comes.
      cv.wait_for(lock, 5s, [&] { return arrived == 3; });
    }
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Counts a close by the transport within a second. For the two pooled connections the wait is
    // meant to run out uncounted.
    if (peer.WaitForClose(1000ms))
      ++closed_by_transport;
  });
  Transport(b.endpoint());
  auto results = shard_.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> bodies(3);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value because the loop changes it before the coroutines are done; the
      // rest is shared by reference and outlives them, since this coroutine waits for their
      // futures.
      done.push_back(asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            OutboundRequest req = Get("h");
            Outcome o = co_await SendAndRead(*transport_, req);
            bodies[i] = o.body;
          },
          asio::use_future));
    }
    for (auto& f : done) {
      // Blocking on the future would hold up the shard's thread, which has to run the three
      // exchanges. Polling with a timer gives the thread back between looks.
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return bodies;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(b.accepted(), 3);
  EXPECT_EQ(transport_->IdleCount(), 2u);
  for (int i = 0; i < 500 && closed_by_transport.load() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  // A little extra time, so that a second, unwanted close would be counted too.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closed_by_transport.load(), 1);
  CloseTransport();
}

// The idle connections of every key of every transport that share a budget
// count against it: one more closes the least recently used of them all.
TEST_F(TransportTest, AnIdleBudgetClosesTheLeastRecentlyUsedOfAnyKey) {
  // Guards both containers, which the scripts of several connections change while the test reads
  // them.
  std::mutex mu;
  std::map<int, std::string> host_of;  // connection index: its first Host
  std::vector<std::string> closed;     // Hosts of the connections closed by the transport
  ScriptedBackend b([&](Peer& peer, int index) {
    for (;;) {
      // Read before the lock is taken: a connection sitting idle here would otherwise hold up the
      // others.
      std::string req = ReadRequest(peer);
      std::lock_guard lock(mu);
      if (req.empty()) {
        closed.push_back(host_of[index]);
        return;
      }
      // "\r\nHost: " is 8 characters, so `at` points to the first character of the value.
      // try_emplace keeps the first host seen on a connection and ignores later ones.
      std::size_t at = req.find("\r\nHost: ") + 8;
      host_of.try_emplace(index, req.substr(at, req.find("\r\n", at) - at));
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  // Waits up to about a second for `n` closes and then returns what there is, so a missing close
  // shows up as a difference in the comparison.
  auto closed_hosts = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (closed.size() >= n)
          return closed;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mu);
    return closed;
  };
  // Room for three: k1 and k2 in the first transport and k3 in the second fill it. k4 then pushes
  // out k1, the oldest. k5 pushes out k2, although k2 belongs to the other transport. What is left
  // is k4 in the first and k3 and k5 in the second.
  auto budget = std::make_shared<IdleConnectionBudget>(3);
  BackendTransport& first = Transport(b.endpoint(), budget);
  auto second = std::make_unique<BackendTransport>(dialer_, b.endpoint(), budget);
  for (const char* host : {"k1", "k2"})
    EXPECT_EQ(Exchange(Get(host)).body, "ok");
  EXPECT_EQ(ExchangeOn(*second, Get("k3")).body, "ok");
  EXPECT_EQ(budget->count(), 3u);

  EXPECT_EQ(Exchange(Get("k4")).body, "ok");
  EXPECT_EQ(closed_hosts(1), (std::vector<std::string>{"k1"}));
  EXPECT_EQ(ExchangeOn(*second, Get("k5")).body, "ok");  // closes one of the first transport's
  EXPECT_EQ(closed_hosts(2), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(first.IdleCount(), 1u);
  EXPECT_EQ(second->IdleCount(), 2u);

  // What stays idle is reused as before.
  EXPECT_EQ(Exchange(Get("k4")).body, "ok");
  EXPECT_EQ(ExchangeOn(*second, Get("k3")).body, "ok");
  // Five hosts, five connections: the last two requests opened none, and the count of three is
  // unchanged after them.
  EXPECT_EQ(b.accepted(), 5);
  EXPECT_EQ(budget->count(), 3u);

  // A transport that goes takes its idle connections out of the budget.
  shard_.Run([&]() -> asio::awaitable<void> {
    // Done on the shard, as in CloseTransport, because destroying the transport closes its
    // connections. Two of the three leave the budget.
    second.reset();
    co_return;
  });
  EXPECT_EQ(budget->count(), 1u);
  CloseTransport();
  EXPECT_EQ(budget->count(), 0u);
  EXPECT_EQ(closed_hosts(5).size(), 5u);
}

// A backend should stay silent on an idle connection. Whatever it sends, the connection must leave
// the pool, and the log says so unless the bytes are the start of a 408 or there are none.
TEST_F(TransportTest, IdleWatch) {
  struct Case {
    std::string name;
    std::string unsolicited;  // sent on the idle connection, then closed
    std::string want_log;     // "" for no log line
    bool right_away = false;  // sent together with the answer
  };
  // The border lies at 12 bytes: "HTTP/1.1 408" is enough to be recognised and stays silent, while
  // "HTTP/1.1 40", one byte shorter, is logged. Control characters appear escaped in the log.
  const std::vector<Case> cases = {
      {"408 is silent", "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n", ""},
      {"hang-up is silent", "", ""},
      {"other bytes are logged", "hello\n\x01",
       "Unsolicited response received on idle HTTP channel starting with \"hello\\n\\x01\"; "
       "err=<nil>\n"},
      {"a short 408 is silent", "HTTP/1.1 408", ""},
      {"shorter than a 408 line is logged", "HTTP/1.1 40",
       "Unsolicited response received on idle HTTP channel starting with \"HTTP/1.1 40\"; "
       "err=<nil>\n"},
      {"hang-up right after the answer", "", "", true},
      {"bytes right after the answer", "junk",
       "Unsolicited response received on idle HTTP channel starting with \"junk\"; err=<nil>\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b([&](Peer& peer, int) {
      ReadRequest(peer);
      if (c.right_away) {
        // Sent in the same write as the answer, so the extra bytes may already have been read with
        // it when the connection would become idle.
        peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + c.unsolicited);
        return;
      }
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      // Gives the exchange time to end, so that the bytes meet a connection already in the pool.
      std::this_thread::sleep_for(50ms);
      peer.Write(c.unsolicited);
    });
    Transport(b.endpoint());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Exchange(Get("h")).error, "");
    b.WaitIdle();
    EXPECT_TRUE(WaitIdleCount(0));
    // The connection can leave the pool slightly before its log line is written, so the capture
    // stays open a moment longer.
    std::this_thread::sleep_for(10ms);
    std::string log = ::testing::internal::GetCapturedStderr();
    if (c.want_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      ASSERT_GE(log.size(), c.want_log.size());
      EXPECT_EQ(log.substr(log.size() - c.want_log.size()), c.want_log);
      EXPECT_EQ(log.size(), c.want_log.size() + 20);  // one line with its date and time
    }
    CloseTransport();
  }
}

// A request may fail because a pooled connection died just as it was reused. It is sent again on a
// new connection if repeating it does no harm, and otherwise the caller gets the error.
TEST_F(TransportTest, ReplaysOnlyWhatMaySafelyBeSentAgain) {
  // The first connection answers once, then takes the next request and
  // hangs up without answering; later connections answer normally.
  auto script = [](ScriptedBackend*& self) {
    return [&self](Peer& peer, int index) {
      for (int n = 0;; ++n) {
        std::string req = ReadRequest(peer);
        if (req.empty())
          return;
        self->Record(req);
        // `n` counts the requests of one connection, so this is the second request on the first
        // connection: it is recorded and left unanswered, like a backend that times out an idle
        // connection.
        if (index == 0 && n == 1)
          return;
        peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    };
  };
  {
    ScriptedBackend* self = nullptr;
    ScriptedBackend b(script(self));
    self = &b;
    Transport(b.endpoint());
    EXPECT_EQ(Exchange(Get("h")).body, "ok");
    Outcome o = Exchange(Get("h"));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.body, "ok");
    EXPECT_EQ(b.accepted(), 2);
    // The first request, the one that was dropped and its replay make three.
    EXPECT_EQ(b.received().size(), 3u);
    CloseTransport();
  }
  {
    ScriptedBackend* self = nullptr;
    ScriptedBackend b(script(self));
    self = &b;
    Transport(b.endpoint());
    EXPECT_EQ(Exchange(Get("h")).body, "ok");
    // A POST with a body is never sent again.
    FakeBody body({"data"});
    OutboundRequest post = Get("h");
    post.method = "POST";
    post.body = &body;
    post.content_length = 4;
    // The backend may have acted on the POST already, so the error reaches the caller and no
    // second connection is opened.
    EXPECT_EQ(Exchange(post).error, "EOF");
    EXPECT_EQ(b.accepted(), 1);
    CloseTransport();
  }
  {
    // A POST without a body but with an idempotency key is replayable.
    ScriptedBackend* self = nullptr;
    ScriptedBackend b(script(self));
    self = &b;
    Transport(b.endpoint());
    EXPECT_EQ(Exchange(Get("h")).body, "ok");
    OutboundRequest post = Get("h");
    post.method = "POST";
    // The client's key declares the request repeatable, which puts the POST on a par with the GET
    // above.
    post.header.Add("Idempotency-Key", "k1");
    EXPECT_EQ(Exchange(post).body, "ok");
    EXPECT_EQ(b.accepted(), 2);
    CloseTransport();
  }
  {
    // A failure on a new connection is not replayed.
    ScriptedBackend b([](Peer& peer, int) { ReadRequest(peer); });
    Transport(b.endpoint());
    EXPECT_EQ(Exchange(Get("h")).error, "EOF");
    EXPECT_EQ(b.accepted(), 1);
  }
}

TEST_F(TransportTest, DialErrors) {
  // A port nobody listens on.
  std::string port = UnusedLoopbackPort();

  struct Case {
    BackendEndpoint endpoint;
    // Compared as a prefix, since the text after a failed name lookup comes from the system's
    // resolver.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {{"tcp", "127.0.0.1:" + port},
       "dial tcp 127.0.0.1:" + port + ": connect: Connection refused"},
      {{"tcp", "[::1]:" + port}, "dial tcp [::1]:" + port + ": connect: Connection refused"},
      {{"unix", "/tmp/ostrel-no-such-dir/backend.sock"},
       "dial unix /tmp/ostrel-no-such-dir/backend.sock: connect: No such file or directory"},
      {{"tcp", "nonexistent.invalid:80"}, "dial tcp: lookup nonexistent.invalid: "},
      {{"tcp", "127.0.0.1"}, "dial tcp: address 127.0.0.1: missing port in address"},
      {{"tcp", "127.0.0.1:no-such-service"}, "dial tcp: lookup tcp/no-such-service: unknown port"},
  };
  int fds_before = CountOpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint.address);
    Transport(c.endpoint);
    // The request's host never decides where the dial goes.
    std::string error = Exchange(Get("elsewhere.example:9")).error;
    EXPECT_EQ(error.substr(0, c.want_prefix.size()), c.want_prefix) << error;
  }
  CloseTransport();
  // Failed dials must not leave a socket behind.
  EXPECT_EQ(CountOpenFds(), fds_before);

  // An empty host is refused before dialing: the message is about the host and not about a failed
  // connection.
  Transport({"tcp", "127.0.0.1:1"});
  EXPECT_EQ(Exchange(Get("")).error, "http: no Host in request URL");
}

// The endpoint is one where connecting does not complete, so the dial can end by its time limit
// alone.
TEST_F(TransportTest, DialRunsOutOfTimeAfterOneSecond) {
  BlackholeEndpoint hole;
  Transport(hole.endpoint());
  auto start = std::chrono::steady_clock::now();
  std::string error = Exchange(Get("h")).error;
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error,
            "dial " + hole.endpoint().network + " " + hole.endpoint().address + ": i/o timeout");
  // The lower bound shows that the dial really waited out its limit and did not fail early; the
  // upper one leaves half a second for a slow machine.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(TransportTest, CancellationWhileWaitingForAConnection) {
  BlackholeEndpoint hole;
  Transport(hole.endpoint());
  auto start = std::chrono::steady_clock::now();
  std::string error = shard_.Run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    RequestContext ctx;
    asio::steady_timer t(ex, 100ms);
    // The timer fires on the shard while Send is suspended in the dial, so the cancellation
    // reaches a request that has no connection yet.
    t.async_wait([&](const asio::error_code&) { ctx.Cancel(); });
    OutboundRequest req = Get("h");
    req.context = &ctx;
    auto sent = co_await transport_->Send(req);
    co_return sent ? std::string("sent") : sent.error().text();
  });
  EXPECT_EQ(error, "context canceled");
  // Far below the 30 s dial timeout, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TransportTest, ADialTheRequestNoLongerWantsGoesToThePool) {
  ScriptedBackend b([](Peer& peer, int) { peer.WaitForClose(3000ms); });
  // Over loopback a connection is made at once; a slow name lookup keeps
  // this dial under way while the request goes.
  dialer_ = std::make_shared<BackendDialer>([](const std::string&) {
    // The pause happens in the resolver. The dial then goes to loopback as usual, so it succeeds
    // after its request has gone.
    std::this_thread::sleep_for(50ms);
    return BackendDialer::SystemResolver("127.0.0.1");
  });
  BackendEndpoint endpoint = b.endpoint();
  // Replaces the address before the colon and keeps the port. With a name instead of a number
  // there, the dial has to go through the resolver above.
  endpoint.address.replace(0, endpoint.address.find(':'), "slow.test");
  Transport(endpoint);
  std::string error = shard_.Run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    RequestContext ctx;
    // Runs once Send waits: the dial has started but not finished.
    asio::post(ex, [&] { ctx.Cancel(); });
    OutboundRequest req = Get("h");
    req.context = &ctx;
    auto sent = co_await transport_->Send(req);
    co_return sent ? std::string("sent") : sent.error().text();
  });
  EXPECT_EQ(error, "context canceled");
  // The caller got its error, but the dial went on and its connection waits in the pool for a
  // later request.
  EXPECT_TRUE(WaitIdleCount(1));
  // The connection counts as made on the transport's side before the backend has accepted it, so
  // this is polled as well.
  for (int i = 0; i < 500 && b.accepted() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(b.accepted(), 1);
  CloseTransport();
}

TEST_F(TransportTest, CancellationWhileWaitingForTheAnswer) {
  std::atomic<bool> closed{false};
  ScriptedBackend b([&](Peer& peer, int) {
    ReadRequest(peer);
    closed = peer.WaitForClose(3000ms);
  });
  Transport(b.endpoint());
  // The backend is already listening, so the difference measured later covers just the connection
  // of this exchange.
  int fds_before = CountOpenFds();
  std::string error = shard_.Run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    RequestContext ctx;
    asio::steady_timer t(ex, 100ms);
    t.async_wait([&](const asio::error_code&) { ctx.Cancel(); });
    OutboundRequest req = Get("h");
    req.context = &ctx;
    auto sent = co_await transport_->Send(req);
    co_return sent ? std::string("sent") : sent.error().text();
  });
  EXPECT_EQ(error, "context canceled");
  b.WaitIdle();
  EXPECT_TRUE(closed.load());
  // An answer may still be due on this connection, so it cannot serve another request and is
  // closed, not pooled.
  EXPECT_EQ(transport_->IdleCount(), 0u);
  EXPECT_EQ(CountOpenFds(), fds_before);
}

// In each case the body does not keep to its declared length of 10 or 3, or fails outright. The
// request must end with that reason and not with whatever the backend makes of it.
TEST_F(TransportTest, BodyFailures) {
  struct Case {
    std::string name;
    FakeBody body;
    std::int64_t length;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"client body read error", FakeBody({"ab"}, 0ms, "client went away"), 10,
                   "client went away"});
  cases.push_back({"body shorter than declared", FakeBody({"ab"}), 10,
                   "http: request body length 2 does not match its declared length 10"});
  cases.push_back({"body longer than declared", FakeBody({"abcdef"}), 3,
                   "http: request body is longer than its declared length 3"});
  // Not const, because reading changes the body stored in the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend b([](Peer& peer, int) {
      // The declared length never arrives in full, so the script reads the head and then whatever
      // comes until the transport closes the connection.
      peer.ReadHead();
      peer.ReadUntilClose();
    });
    Transport(b.endpoint());
    OutboundRequest req = Get("h");
    req.method = "POST";
    req.body = &c.body;
    req.content_length = c.length;
    EXPECT_EQ(Exchange(req).error, c.want);
    CloseTransport();
    b.WaitIdle();
  }
}

TEST_F(TransportTest, BackendAnsweringBeforeTheBodyEnds) {
  // The backend answers at once; the body keeps coming slowly. The answer
  // arrives first, and the connection is not reused because the request was
  // not written within 50 ms of the answer's end.
  std::atomic<bool> closed{false};
  ScriptedBackend b([&](Peer& peer, int) {
    peer.ReadHead();
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    closed = peer.WaitForClose(3000ms);
  });
  Transport(b.endpoint());
  // Three pieces at 200 ms each take about 600 ms, so finishing in under 550 ms shows that the
  // answer did not wait for the whole body.
  FakeBody slow({"a", "b", "c"}, 200ms);
  OutboundRequest req = Get("h");
  req.method = "POST";
  req.body = &slow;
  req.content_length = 3;
  auto start = std::chrono::steady_clock::now();
  Outcome o = Exchange(req);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
  b.WaitIdle();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(transport_->IdleCount(), 0u);
}

// A new connection's first read waits for the event loop's report instead
// of trying the socket at once: an answer already there must still be read.
TEST_F(TransportTest, ABackendThatAnswersBeforeTheRequestArrives) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    ScriptedBackend b(
        [](Peer& peer, int) {
          // The answer is written before the request is read, so it can be waiting in the socket
          // when the transport starts to read.
          peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly");
          ReadRequest(peer);
          peer.WaitForClose(1000ms);
        },
        unix_socket);
    Transport(b.endpoint());
    EXPECT_EQ(Exchange(Get("h")).body, "early");
    CloseTransport();
  }
}

TEST_F(TransportTest, UnixSocketBackend) {
  ScriptedBackend* self = nullptr;
  // The last argument makes the backend listen on a Unix socket. Two exchanges over one accepted
  // connection show that pooling works there as it does over TCP.
  ScriptedBackend b(KeepAlive(self, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nunix"), true);
  self = &b;
  Transport(b.endpoint());
  EXPECT_EQ(Exchange(Get("h")).body, "unix");
  EXPECT_EQ(Exchange(Get("h")).body, "unix");
  EXPECT_EQ(b.accepted(), 1);
  CloseTransport();
}

}  // namespace
}  // namespace ostrel
