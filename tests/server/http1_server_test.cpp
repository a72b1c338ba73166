// The HTTP/1 connection and response writer over real loopback sockets.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/request_context.h"
#include "static/static_dir_handler.h"
#include "tests/support/test_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FuncHandler;
using testing::MaskDate;
using testing::Peer;
using testing::StderrCapture;
using testing::TestServer;

// Writes `n` bytes of 'x' in one call.
FuncHandler Writes(std::size_t n, bool flush = false) {
  // Captures by value, because the returned handler runs long after the parameters of this
  // function are gone.
  return FuncHandler([n, flush](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    // With n = 0 the body is not touched at all, which is how the HEAD row with 0 bytes gets a
    // head without a Content-Length.
    if (n > 0)
      co_await w.WriteBody(std::string(n, 'x'));
    // A flush sends the head before the handler has ended, when the full length is not yet known:
    // 10 flushed bytes come out chunked, while 2048 unflushed ones get a Content-Length.
    if (flush)
      co_await w.Flush();
  });
}

// The head of a response with its closing blank line, hence the + 4. When there is no blank line,
// npos + 4 wraps round to 3 and the result is the first three characters, so a comparison with a
// full head fails.
std::string Head(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}

// Checks which of three ways marks the end of the body (a length, chunks or the close of the
// connection) and whether the connection then stays open.
TEST(ResponseFraming, LengthChunkedOrClose) {
  struct Case {
    std::size_t bytes;
    bool flush;
    std::string request;
    std::string want_head;
    bool closes;
  };
  for (const Case& c : {
           // The first two rows sit on either side of a limit: 2048 bytes still get a
           // Content-Length, 2049 are chunked. The third sends the same 2049 bytes to an HTTP/1.0
           // client, which knows no chunks, so the close has to end the body.
           Case{2048, false, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
                "2048\r\n\r\n",
                false},
           Case{2049, false, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: "
                "chunked\r\n\r\n",
                false},
           Case{2049, false, "GET / HTTP/1.0\r\n\r\n",
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n", true},
           Case{10, true, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: "
                "chunked\r\n\r\n",
                false},
           Case{19, false, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
                "19\r\n"
                "Connection: keep-alive\r\n\r\n",
                false},
           Case{19, false, "GET / HTTP/1.0\r\n\r\n",
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
                "19\r\n\r\n",
                true},
           Case{100, false, "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
                "100\r\n\r\n",
                false},
           Case{0, false, "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n", false},
           Case{5, false, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: "
                "5\r\n"
                "Connection: close\r\n\r\n",
                true},
       }) {
    SCOPED_TRACE(c.request + std::to_string(c.bytes));
    FuncHandler h = Writes(c.bytes, c.flush);
    TestServer server(h);
    Peer client(server.port());
    client.Write(c.request);
    // The reader must be told about HEAD: the reply may announce 100 bytes that do not follow, and
    // waiting for them would run into the timeout.
    std::string response = MaskDate(client.ReadResponse(5s, c.request.starts_with("HEAD")));
    EXPECT_EQ(Head(response), c.want_head);
    // ReadResponse may have taken some, all or none of the body, so the bytes after the head and
    // those up to the close are added up. With 19 declared bytes already read, the rest is empty
    // and the sum is still 19.
    if (c.closes) {
      std::string rest = client.ReadUntilClose(2s);
      EXPECT_EQ(response.size() - Head(response).size() + rest.size(), c.bytes);
    } else {
      EXPECT_FALSE(client.WaitForClose(100ms));
    }
  }
}

TEST(ResponseFraming, ChunkedBodyAndTrailers) {
  // Shows both ways to send a trailer: X-Sum is announced in the Trailer field before the body,
  // X-Late is not announced and uses the "Trailer:" prefix instead. Their values are set after the
  // body has been written.
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Trailer", "X-Sum");
    co_await w.WriteBody(std::string_view("hello"));
    w.Header().Set("X-Sum", "42");
    w.Header().Set("Trailer:X-Late", "7");
  });
  TestServer server(h);
  Peer client(server.port());
  client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The Trailer field makes even this five-byte body chunked, since trailers need the last chunk
  // to follow. They arrive in name order, X-Late before X-Sum, although X-Sum was set first.
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nDate: <date>\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Late: 7\r\nX-Sum: 42\r\n\r\n");
}

// The handler declares 10 bytes and writes 5. The connection has to close, because on an open one
// the client would take the first five bytes of the next reply for the missing ones.
TEST(ResponseFraming, DeclaredLengthShortClosesConnection) {
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", "10");
    co_await w.WriteBody(std::string_view("12345"));
  });
  TestServer server(h);
  Peer client(server.port());
  client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string all = MaskDate(client.ReadUntilClose(2s));
  EXPECT_EQ(all,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n12345");
}

TEST(ResponseFraming, StatusLinesSniffingAndMisuse) {
  struct Case {
    int status;
    std::string body;
    std::string want_head;
  };
  for (const Case& c : {
           // An unknown status gets a made-up reason phrase and a length of 0, while 204 gets no
           // length at all. The later rows have the content type worked out from the body's first
           // bytes; the one with a zero byte passes its size, as the string would otherwise end
           // after "ab".
           Case{599, "",
                "HTTP/1.1 599 status code 599\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
           Case{204, "", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
           Case{200, "%PDF-",
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: "
                "application/pdf\r\n\r\n"},
           Case{200, " <html><body>",
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 13\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n"},
           Case{200, std::string("ab\0c", 4),
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.status);
    // Capturing the row by reference works because the list lives for the whole loop and the
    // server, declared inside the loop, is gone before the next row.
    FuncHandler h([&c](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      co_await w.WriteStatus(c.status);
      co_await w.WriteStatus(201);  // ignored, logged
      // An empty body is not written, so there is nothing to derive a Content-Type from and the
      // expected heads of 599 and 204 have none.
      if (!c.body.empty())
        co_await w.WriteBody(c.body);
    });
    TestServer server(h);
    // Starts before the request goes out, so that the log line of the second WriteStatus is
    // caught.
    StderrCapture log;
    Peer client(server.port());
    client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(Head(MaskDate(client.ReadResponse())), c.want_head);
    EXPECT_NE(log.Text().find("http: superfluous WriteStatus call from "), std::string::npos);
  }
}

TEST(ResponseFraming, InvalidContentLengthIsDroppedAndLogged) {
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", "-3");
    co_await w.WriteBody(std::string_view("abc"));
  });
  TestServer server(h);
  StderrCapture log;
  Peer client(server.port());
  client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The bad value is gone from the head, and the length counted from the body, 3, stands in its
  // place.
  EXPECT_EQ(Head(MaskDate(client.ReadResponse())),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  EXPECT_NE(log.Text().find("http: invalid Content-Length of \"-3\"\n"), std::string::npos);
}

TEST(Connection, PipelinedRequestsAnsweredInOrder) {
  FuncHandler h([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteBody(r.url.path);
  });
  TestServer server(h);
  Peer client(server.port());
  // All four requests go out in one write. The "\r\n" after "abc" lies outside the three declared
  // bytes of the POST body, so the server must skip it before it reads the line of /four.
  client.Write(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "GET /four HTTP/1.1\r\nHost: a\r\n\r\n");
  for (std::string_view path : {"/one", "/two", "/three", "/four"}) {
    std::string r = client.ReadResponse();
    EXPECT_TRUE(r.ends_with(path)) << r;
  }
  // Stray line ends are tolerated only right after a POST.
  client.Write("\r\nGET /five HTTP/1.1\r\nHost: a\r\n\r\n");
  // The request before this one was a GET, so the same stray line end is now an error.
  EXPECT_NE(client.ReadResponse().find("400 Bad Request"), std::string::npos);
}

TEST(Connection, PipelinedFileRequestsSeeTheFilesOfTheirTime) {
  // The directory handler on a shard keeps files open and shares lookups
  // between requests of one read; each request carries a read sequence
  // number no older than the read that completed its head.
  char tmpl[] = "/tmp/ostrel-h1-files-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the template is a writable array
  // and not a literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Guards `numbers`: the handler appends on the server's side while the test thread reads and
  // clears.
  std::mutex mutex;
  std::vector<std::uint64_t> numbers;
  StaticDirHandler files(dir);
  FuncHandler h([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    {
      // The inner block releases the lock before the co_await, so it is not held while the handler
      // is suspended.
      std::lock_guard lock(mutex);
      numbers.push_back(r.read_sequence);
    }
    co_await files.Serve(r, w);
  });
  TestServer server(h);
  Peer client(server.port());
  std::uint64_t last_round = 0;
  // Content and size both change with the round: 50 times 'a' and 300000 times 'A' first, then 51
  // times 'b' and 299999 times 'B'. A reply from a file kept open since an earlier round would
  // therefore not match.
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string small(50 + round, static_cast<char>('a' + round));
    const std::string large(300000 - round, static_cast<char>('A' + round));
    for (const auto& [name, bytes] : {std::pair("small", small), std::pair("large", large)}) {
      std::ofstream(dir + "/new", std::ios::binary) << bytes;
      // Renaming swaps the file in one step, so a request finds either the whole old file or the
      // whole new one, and an already open descriptor still refers to the old one.
      std::filesystem::rename(dir + "/new", dir + "/" + name);
    }
    std::string requests;
    for (int i = 0; i < 4; ++i)
      requests += "GET /small HTTP/1.1\r\nHost: a\r\n\r\nGET /large HTTP/1.1\r\nHost: a\r\n\r\n";
    client.Write(requests);
    for (int i = 0; i < 8; ++i) {
      std::string r = client.ReadResponse();
      const std::string& want = i % 2 == 0 ? small : large;
      ASSERT_TRUE(r.ends_with("\r\n\r\n" + want)) << r.substr(0, 200);
    }
    std::lock_guard lock(mutex);
    // The handler notes the number before it serves, so once eight replies have been read, eight
    // numbers must be there.
    ASSERT_EQ(numbers.size(), 8u);
    for (std::uint64_t n : numbers) {
      EXPECT_NE(n, kUnknownReadSequence);
      // This round's requests were sent after the last reply of the round before had arrived, so
      // they must belong to later reads.
      EXPECT_GT(n, last_round);
    }
    // Equal neighbours are fine, as requests that arrive in one read may share a number; a later
    // request must not have a smaller one.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    last_round = numbers.back();
    numbers.clear();
  }
  std::filesystem::remove_all(dir);
}

// Waits until the server's side has acknowledged every byte `peer` sent,
// so that they wait in the server's socket for its next poll.
void WaitDelivered(const Peer& peer) {
  // Gives up after 5000 tries of 1 ms, about five seconds. The ASSERT and FAIL in here leave just
  // this function, so the caller runs on after a failure.
  for (int i = 0; i < 5000; ++i) {
    int unacknowledged = 0;
    // On a TCP socket SIOCOUTQ counts the bytes sent but not yet acknowledged. Zero means that the
    // receiving kernel has them, whether or not the server has read them.
    ASSERT_EQ(::ioctl(peer.fd(), SIOCOUTQ, &unacknowledged), 0);
    if (unacknowledged == 0)
      return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "the server did not receive the bytes";
}

TEST(Connection, FileRequestsOfConnectionsReadTogetherShareALookup) {
  // Two connections' requests that wait in their sockets while the shard is
  // busy are both read in its next turn, before either is served: the second
  // is answered from the lookup made for the first, also when the file
  // changed right after it, since both requests were in flight then. A
  // request sent after the change sees it.
  char tmpl[] = "/tmp/ostrel-h1-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto put = [&](std::string_view bytes) {
    std::ofstream(dir + "/new", std::ios::binary) << bytes;
    std::filesystem::rename(dir + "/new", dir + "/f");
  };
  put("old");
  // `holding` tells the test that the shard is blocked, `release` lets it go on. A promise can be
  // set once, so /hold may be requested once per test.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> change_after_next{false};
  StaticDirHandler files(dir);
  FuncHandler h([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.url.path == "/hold") {
      // Blocks the shard's thread: nothing else runs on it meanwhile.
      holding.set_value();
      // A plain wait, not a co_await: suspending would give the thread back to the event loop, and
      // the requests of b and c would be read one by one as they come in.
      released.wait();
      co_return;
    }
    co_await files.Serve(r, w);
    // The exchange lets just the first request served after arming swap the file, and does so
    // after its reply is done. A second request that looked the file up by itself would then find
    // "new".
    if (change_after_next.exchange(false))
      put("new");
  });
  TestServer server(h);
  Peer a(server.port()), b(server.port()), c(server.port());
  const std::string get = "GET /f HTTP/1.1\r\nHost: a\r\n\r\n";
  for (Peer* p : {&b, &c}) {  // both connections idle on the shard
    p->Write(get);
    ASSERT_TRUE(p->ReadResponse().ends_with("\r\n\r\nold"));
  }
  a.Write("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  holding.get_future().wait();
  // Set while the shard is held and after the warm-up requests, so that neither those nor /hold
  // can use it up.
  change_after_next = true;
  b.Write(get);
  c.Write(get);
  // Both requests must be waiting before the release. If c's came in a turn later, it could
  // rightly be answered with "new" and the check below would fail.
  WaitDelivered(b);
  WaitDelivered(c);
  release.set_value();
  EXPECT_NE(a.ReadResponse().find("200 OK"), std::string::npos);
  for (Peer* p : {&b, &c}) {
    std::string r = p->ReadResponse();
    EXPECT_TRUE(r.ends_with("\r\n\r\nold")) << r;
  }
  // Confirms that the swap took place; without it, two "old" replies would prove nothing.
  EXPECT_FALSE(change_after_next);
  for (Peer* p : {&b, &c}) {
    p->Write(get);
    std::string r = p->ReadResponse();
    EXPECT_TRUE(r.ends_with("\r\n\r\nnew")) << r;
  }
  std::filesystem::remove_all(dir);
}

TEST(Connection, EarlyAnswersCloseTheConnection) {
  // Does nothing, which would give a 200. The expected error lines must therefore come from the
  // server, before any handler has a say.
  FuncHandler h([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  TestServer server(h);
  struct Case {
    std::string request;
    std::string_view status_line;
  };
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\n\r\n",
                "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
           Case{"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
                "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                "HTTP/1.1 501 Not Implemented\r\n"},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nX: y\nZ",
                "HTTP/1.1 400 Bad Request\r\n"},  // cut short
           Case{"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(1'100'000, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
       }) {
    SCOPED_TRACE(c.status_line);
    Peer client(server.port());
    client.Write(c.request);
    // Marks the row whose head stops in the middle of a line. Closing the sending side tells the
    // server that no more will come; otherwise it would go on waiting for the rest.
    if (c.request.ends_with("Z"))
      client.ShutdownWrite();
    // Reading up to the close also checks that the connection ends after the answer. Only the
    // start is compared, since the rest of the answer is not at issue here.
    std::string all = client.ReadUntilClose(3s);
    EXPECT_TRUE(all.starts_with(c.status_line)) << all.substr(0, 200);
  }
}

// The request body as the handler reads it, in small reads, up to the end or
// the first failure.
asio::awaitable<std::string> ReadBody(Request& r) {
  char buf[16];
  std::string body;
  for (;;) {
    Result<std::size_t> n = co_await r.body->Read(buf);
    // The end and a failure look the same to the caller, who gets whatever had arrived by then.
    if (!n || *n == 0)
      co_return body;
    body.append(buf, *n);
  }
}

TEST(Connection, ExpectContinueSentOnFirstRead) {
  FuncHandler h([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteBody("got " + co_await ReadBody(r));
  });
  TestServer server(h);
  Peer client(server.port());
  // Sends the head alone. The body follows after the interim reply, so a server that did not send
  // one when the handler reads would leave both sides waiting.
  client.Write("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The status line has 21 characters and the two line ends 4, hence 25.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Write("abc");
  EXPECT_TRUE(client.ReadResponse().ends_with("got abc"));

  Peer other(server.port());
  // An expectation other than 100-continue is refused with 417. The empty body shows that the
  // handler, which would have written "got ", did not run.
  other.Write("GET / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n");
  EXPECT_EQ(MaskDate(other.ReadUntilClose(2s)),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: "
            "<date>\r\nContent-Length: 0\r\n\r\n");
}

// A handler may relay a "100 Continue" of its own (a proxy passes on its
// backend's) before or after the server's automatic one: the client gets one.
TEST(Connection, OneContinuePerRequest) {
  // The relayed reply comes after the automatic one, before it, or twice before it. In each case
  // the client must see one.
  enum class Order { kReadThenRelay, kRelayThenRead, kRelayTwiceThenRead };
  for (Order order : {Order::kReadThenRelay, Order::kRelayThenRead, Order::kRelayTwiceThenRead}) {
    SCOPED_TRACE(static_cast<int>(order));
    FuncHandler h([order](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      if (order != Order::kReadThenRelay)
        co_await w.WriteStatus(100);
      if (order == Order::kRelayTwiceThenRead)
        co_await w.WriteStatus(100);
      std::string body = co_await ReadBody(r);
      if (order == Order::kReadThenRelay)
        co_await w.WriteStatus(100);
      w.Header().Set("Link", "</a.css>; rel=preload");
      co_await w.WriteStatus(103);
      // Interim replies carry the header fields set at that moment, so Link is removed again to
      // keep it out of the final reply.
      w.Header().Del("Link");
      co_await w.WriteBody("got " + body);
    });
    TestServer server(h);
    Peer client(server.port());
    client.Write("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Write("abc");
    // A second "100 Continue" would turn up here, in front of the 103.
    EXPECT_EQ(client.ReadResponse(),
              "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    EXPECT_TRUE(client.ReadResponse().ends_with("got abc"));
  }
}

TEST(Connection, AbandonedBodyClosesAfterLinger) {
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteBody(std::string_view("ok"));
  });
  TestServer server(h);
  {
    Peer client(server.port());
    // Of 1000000 declared bytes 1000 are sent and the handler reads none. Before another request
    // could be read, 999000 more would have to be awaited and dropped, so the reply announces a
    // close instead.
    client.Write("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
                 std::string(1000, 'b'));
    std::string r = MaskDate(client.ReadResponse());
    EXPECT_EQ(Head(r),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.WaitForClose(3s));
  }
  {  // A small unread body is dropped and the connection stays usable.
    Peer client(server.port());
    // The 100 unread bytes must be skipped exactly, or the parser would take a 'b' for the start
    // of the next request.
    client.Write("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" +
                 std::string(100, 'b') + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.ReadResponse().ends_with("ok"));
    EXPECT_TRUE(client.ReadResponse().ends_with("ok"));
  }
}

TEST(Connection, ChunkedRequestBodyWithTrailers) {
  FuncHandler h([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body;
    // A size of 7 does not match the chunks of 5 and 6 bytes, so reads and chunks end at different
    // places.
    char buf[7];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(buf);
      // Puts the error text into the reply, where the client side of the test can see it.
      if (!n) {
        body += "[" + n.error().text() + "]";
        break;
      }
      if (*n == 0)
        break;
      body.append(buf, *n);
    }
    std::string names;
    for (const auto& n : r.trailer_names)
      names += n + ",";
    // Trailer values follow the last chunk on the wire, so they are looked up after the body has
    // been read to its end.
    co_await w.WriteBody(body + "|" + names + "|" + std::string(r.trailer.Get("X-Check")));
  });
  TestServer server(h);
  Peer client(server.port());
  client.Write(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: x-check\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Check: 7\r\n\r\n");
  // The client announced the name as "x-check"; the handler sees it in its canonical form.
  EXPECT_TRUE(client.ReadResponse().ends_with("hello world|X-Check,|7"));

  Peer bad(server.port());
  // "zz" is not a hexadecimal chunk size. Where the body ends can no longer be told, so the
  // connection closes after the reply.
  bad.Write("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::string r = bad.ReadResponse();
  EXPECT_TRUE(r.ends_with("[malformed chunked encoding]||")) << r;
  EXPECT_TRUE(bad.WaitForClose());

  // The trailer has no line end, so the server must give up on its length and not wait for more.
  // The "a" that came before is still delivered.
  Peer long_trailer(server.port());
  long_trailer.Write(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
      std::string(5000, 'X'));
  EXPECT_TRUE(long_trailer.ReadResponse().ends_with(
      "a[http: suspiciously long trailer after chunked body]||"));
}

// Waits up to 3 s for the request's context to be cancelled; whether it was.
asio::awaitable<bool> CancelledWithin3s(Request& r) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // 300 waits of 10 ms make the 3 s. Waiting on a timer suspends the handler, which gives the
  // event loop the chance to notice the client leaving; a loop without it would block that.
  for (int i = 0; i < 300 && !r.context->cancelled(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return r.context->cancelled();
}

// The watch for a vanished client starts once the handler waits, also when
// an earlier request on the connection was answered at once, in the same
// wake-up (pipelined) or in an earlier one.
TEST(Connection, ClientGoneCancelsTheContext) {
  // Declared before the server, so that it outlives the handlers that write to it; atomic, because
  // the test thread polls it.
  std::atomic<bool> cancelled{false};
  FuncHandler h([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.url.path == "/fast") {
      co_await w.WriteBody(std::string_view("fast"));
      co_return;
    }
    cancelled = co_await CancelledWithin3s(r);
  });
  TestServer server(h);
  const char* kSlow = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  const char* kFast = "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::string_view order : {"slow", "fast+slow pipelined", "fast, then slow"}) {
    cancelled = false;
    {
      Peer client(server.port());
      if (order == "slow") {
        client.Write(kSlow);
      } else if (order == "fast+slow pipelined") {
        client.Write(std::string(kFast) + kSlow);
      } else {
        client.Write(kFast);
        EXPECT_TRUE(client.ReadResponse().ends_with("fast"));
        client.Write(kSlow);
      }
      // Leaves the server time to start /slow before the end of this block closes the connection.
      std::this_thread::sleep_for(50ms);
    }
    // Polls for about a second, less than the 3 s after which an uncancelled handler would give up
    // by itself.
    for (int i = 0; i < 100 && !cancelled; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cancelled) << order;
  }
}

// A watch that the last request wanted, and that had not started when that
// request ended, is not the next one's: the pipelined request after it gets
// a watch of its own, and the client going away cancels it.
TEST(Connection, ClientGoneCancelsAPipelinedRequestAfterOneThatReadItsBody) {
  std::atomic<bool> cancelled{false};
  FuncHandler h([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.url.path == "/read") {
      // Waits for the body, whose end posts the watch; answers at once.
      char buf[16];
      while (true) {
        Result<std::size_t> n = co_await r.body->Read(buf);
        if (!n || *n == 0)
          break;
      }
      co_await w.WriteBody(std::string_view("read"));
      co_return;
    }
    cancelled = co_await CancelledWithin3s(r);
  });
  TestServer server(h);
  {
    Peer client(server.port());
    // Holds the body back, and the pause after it lets the handler reach its read and suspend
    // there. With the body already present, the read could finish without waiting and the case
    // would not arise.
    client.Write("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
    std::this_thread::sleep_for(30ms);
    // The body's end and the next request in one segment: the first
    // handler returns in the turn that wanted its watch.
    client.Write("12345GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.ReadResponse().ends_with("read"));
    std::this_thread::sleep_for(50ms);
  }
  // About two seconds, again shorter than the handler's own limit of three.
  for (int i = 0; i < 200 && !cancelled; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

// A client that goes away in the middle of its request body: the handler's
// read fails, and its context has fired by then, as the watch would make it
// fire once the body had been read.
TEST(Connection, ClientGoneDuringTheBodyCancelsTheContext) {
  std::atomic<int> seen{0};  // 1: the read failed, 2: and the context had fired
  FuncHandler h([&](Request& r, ResponseWriter&) -> asio::awaitable<void> {
    char buf[256];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(buf);
      if (!n) {
        // Looks at the context right when the read fails, without waiting: a cancellation that
        // came later would count as 1 and fail the test.
        seen = r.context->cancelled() ? 2 : 1;
        co_return;
      }
      if (*n == 0)
        co_return;
    }
  });
  TestServer server(h);
  // The client leaves after 10 of 100 bytes, once with an ordinary close, which the server sees as
  // an early end, and once with a reset, which it sees as an error.
  for (bool reset : {false, true}) {
    seen = 0;
    {
      Peer client(server.port());
      client.Write("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
      std::this_thread::sleep_for(20ms);
      if (reset) {
        // Lingering switched on with a time of zero makes close() send a reset in place of the
        // normal end of the stream.
        linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    for (int i = 0; i < 200 && seen == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen, 2) << (reset ? "reset" : "closed");
  }
}

TEST(Connection, HandlerFailureIsLoggedAndClosesWithoutAnswer) {
  // Three ways to fail: an exception of the handler's own, AbortResponse, and a status code out of
  // range.
  FuncHandler h([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.url.path == "/abort")
      AbortResponse();
    if (r.url.path == "/status")
      co_await w.WriteStatus(42);
    throw std::runtime_error("boom");
  });
  TestServer server(h);
  StderrCapture log;
  for (std::string_view path : {"/boom", "/abort", "/status"}) {
    Peer client(server.port());
    client.Write("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    // Not even a status line may arrive, since nothing had been sent when the handler failed.
    EXPECT_EQ(client.ReadUntilClose(2s), "");
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find(": boom\n"), std::string::npos);
  EXPECT_NE(text.find(": invalid WriteStatus code 42\n"), std::string::npos);
  // AbortResponse ends the connection in the same way but leaves no trace in the log, unlike the
  // other two.
  EXPECT_EQ(text.find("abort"), std::string::npos);
}

TEST(Connection, InterimResponsesAndOptionsStar) {
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Link", "</a.css>; rel=preload");
    co_await w.WriteStatus(103);
    w.Header().Del("Link");
    co_await w.WriteBody(std::string_view("done"));
  });
  TestServer server(h);
  Peer client(server.port());
  client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // ReadResponse returns the interim reply as a response of its own, so the final one takes a
  // second call.
  EXPECT_EQ(client.ReadResponse(),
            "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));

  // The server answers this one itself: the handler would have written "done". With a 5000-byte
  // body it also closes the connection, as the second request shows.
  client.Write("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  client.Write("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
               std::string(5000, 'z'));
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

TEST(Connection, TakeOverHandsTheRawStreamWithBufferedBytes) {
  FuncHandler h([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    co_await w.WriteStatus(101);
    Result<std::unique_ptr<ByteStream>> raw = co_await w.TakeOverConnection();
    if (!raw)
      co_return;
    // Asks a second time on purpose. That must give an error and not a second stream, and its text
    // goes into the reply for the test to check.
    Result<std::unique_ptr<ByteStream>> again = co_await w.TakeOverConnection();
    std::string again_text = again ? "" : again.error().text();
    std::string got;
    // "early" was sent together with the head, so the server may have read it already. The raw
    // stream has to hand out such bytes first, or this loop would wait for five bytes that are not
    // coming.
    while (got.size() < 5) {
      char buf[64];
      Result<std::size_t> n = co_await (*raw)->ReadSome(buf);
      if (!n || *n == 0)
        co_return;
      got.append(buf, *n);
    }
    std::string reply = "echo:" + got + "|" + again_text;
    // The handler owns the raw stream, so the stream goes away when the handler returns, and the
    // client's read up to the close can finish.
    co_await (*raw)->Write(reply);
  });
  TestServer server(h);
  Peer client(server.port());
  client.Write("GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\nDate: "
            "<date>\r\n\r\n");
  EXPECT_EQ(client.ReadUntilClose(2s), "echo:early|http: connection has been hijacked");
}

TEST(Connection, ServesOverUnixSockets) {
  FuncHandler h([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteBody(r.remote_addr);
  });
  // The process id keeps test runs at the same time from using the same socket path.
  std::string path = "/tmp/ostrel-test-" + std::to_string(::getpid()) + ".sock";
  TestServer server(h, path);
  Peer client(path);
  client.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The client's socket is not bound to a path and has no address to show; the handler sees "@"
  // instead.
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\n@"));
}

}  // namespace
}  // namespace ostrel
