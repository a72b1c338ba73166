// The HTTP/1 connection over a stream that breaks at every byte. For a few
// canonical exchanges the answer with no fault is the golden one: reads and
// writes cut to every small size give exactly it, a write that fails at
// byte N leaves its first N bytes, a read that fails anywhere leaves a
// prefix of it, and every connection ends, closed, with its handler done.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/request_context.h"
#include "server/http1_connection.h"
#include "tests/support/fault_stream.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientSend;
using testing::Faults;
using testing::FaultWire;

// Set by every handler, so that answers carry no clock time.
constexpr std::string_view kDate = "Thu, 01 Jan 2026 00:00:00 GMT";

struct Exchange {
  std::string name;
  std::vector<ClientSend> script;
};

std::string BigBody() {
  std::string body(3000, ' ');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 26);
  return body;
}

const std::vector<Exchange>& Exchanges() {
  static const std::vector<Exchange> exchanges = {
      {"pipelined GETs",
       {{"GET /small HTTP/1.1\r\nHost: a\r\n\r\nGET /big HTTP/1.1\r\nHost: a\r\n\r\n"
         "HEAD /small HTTP/1.1\r\nHost: a\r\n\r\nGET /pieces HTTP/1.1\r\nHost: a\r\n\r\n",
         ""}}},
      {"chunked POST with trailers",
       {{"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Check: 7\r\n\r\n"
         "GET /small HTTP/1.1\r\nHost: a\r\n\r\n",
         ""}}},
      {"100-continue",
       {{"PUT /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", ""},
        {"0123456789", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"GET /small HTTP/1.1\r\nHost: a\r\n\r\n", "got 0123456789"}}},
      {"take-over",
       {{"GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly",
         ""},
        {"ping", "\r\n\r\n"}}},
  };
  return exchanges;
}

std::size_t ScriptSize(const Exchange& ex) {
  std::size_t n = 0;
  for (const ClientSend& s : ex.script)
    n += s.bytes.size();
  return n;
}

// Serves the exchanges' paths and notes what a handler saw go wrong.
class ExchangeHandler final : public RequestHandler {
 public:
  explicit ExchangeHandler(const std::map<std::string, std::shared_ptr<FaultWire>>& wires)
      : wires_(wires) {}

  // What went wrong, per connection.
  std::map<std::string, std::string> faults;
  int running = 0;

  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) override {
    struct Running {
      int& count;
      explicit Running(int& c) : count(c) { ++count; }
      ~Running() { --count; }
    } running_now(running);
    FaultWire& wire = *wires_.at(r.remote_addr);
    if (wire.read_failed())
      Note(r, "a request was served after the client's connection failed");
    w.Header().Set("Date", kDate);
    std::string_view path = r.url.path;
    if (path == "/small") {
      co_await Write(r, w, "small");
    } else if (path == "/big") {
      std::string big = BigBody();
      co_await Write(r, w, std::string_view(big).substr(0, 1000));
      co_await Write(r, w, std::string_view(big).substr(1000));
    } else if (path == "/pieces") {
      for (std::string_view piece : {"piece one;", "piece two;", "piece three"}) {
        if (co_await Write(r, w, piece) && !co_await w.Flush())
          CheckCancelled(r, "a failed flush");
      }
    } else if (path == "/echo") {
      co_await Echo(r, w);
    } else if (path == "/upgrade") {
      co_await TakeOver(w);
      co_return;
    }
    // Time for the watch to see the client go.
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 20 && !r.context->cancelled(); ++i)
      co_await asio::post(executor, asio::use_awaitable);
    if (wire.read_failed())
      CheckCancelled(r, "the client's connection failing");
  }

 private:
  void Note(const Request& r, std::string what) { faults.emplace(r.remote_addr, std::move(what)); }
  void CheckCancelled(const Request& r, const char* after) {
    if (!r.context->cancelled())
      Note(r, std::string("the context stayed live after ") + after);
  }

  asio::awaitable<bool> Write(Request& r, ResponseWriter& w, std::string_view bytes) {
    Result<std::size_t> n = co_await w.WriteBody(bytes);
    if (!n)
      CheckCancelled(r, "a failed write");
    co_return static_cast<bool>(n);
  }

  // Reads the body in small pieces and answers with it, chunked, with
  // trailers; a body that cannot be read cuts the answer off.
  asio::awaitable<void> Echo(Request& r, ResponseWriter& w) {
    std::string body;
    char buf[7];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(buf);
      if (!n)
        AbortResponse();
      if (*n == 0)
        break;
      body.append(buf, *n);
    }
    w.Header().Set("Trailer", "X-Length");
    if (co_await Write(r, w, "got " + body) && !co_await w.Flush())
      CheckCancelled(r, "a failed flush");
    w.Header().Set("X-Length", std::to_string(body.size()));
    w.Header().Set("Trailer:X-Check", std::string(r.trailer.Get("X-Check")));
  }

  // Switches to an echo of the raw connection: the bytes read ahead, then
  // the client's.
  static asio::awaitable<void> TakeOver(ResponseWriter& w) {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    co_await w.WriteStatus(101);
    Result<std::unique_ptr<ByteStream>> raw = co_await w.TakeOverConnection();
    if (!raw)
      co_return;
    std::string got;
    while (got.size() < 9) {
      char buf[16];
      Result<std::size_t> n = co_await (*raw)->ReadSome(buf);
      if (!n || *n == 0)
        co_return;
      got.append(buf, *n);
    }
    co_await (*raw)->Write("echo:" + got);
  }

  const std::map<std::string, std::shared_ptr<FaultWire>>& wires_;
};

// Connections served together on one event loop, each over a wire of its
// own, until every one has ended.
class FaultRun {
 public:
  FaultRun() : handler_(wires_) {}

  FaultWire& Start(const Exchange& ex, Faults faults) {
    std::string peer = "client-" + std::to_string(wires_.size());
    auto wire = std::make_shared<FaultWire>(io_.get_executor(), ex.script, faults);
    wires_.emplace(peer, wire);
    order_.push_back(wire);
    asio::post(io_, [this, wire, peer] {
      StartHttp1(wire->ServerSide(), peer, handler_, io_.get_executor());
    });
    return *wire;
  }

  // Runs every connection to its end, on a thread of its own: the server
  // pools per thread what a connection needs, bound to the thread's one
  // event loop. Whenever nothing is left to do but wait for clients, the
  // waiting clients hang up, as one that has all the answers it will get
  // does.
  void Run() {
    std::thread([this] { RunHere(); }).join();
  }

  void RunHere() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      if (io_.poll() > 0)
        continue;
      if (AllEnded())
        return;
      bool hung_up = false;
      for (auto& wire : order_) {
        if (wire->WaitsForClient()) {
          wire->HangUp();
          hung_up = true;
        }
      }
      if (!hung_up)
        io_.run_one_for(20ms);  // a timer, such as the linger before closing
    }
    ADD_FAILURE() << "connections still open after 60 s";
  }

  // Checks how connection `i` (in the order started) ended.
  void ExpectEndedCleanly(std::size_t i) {
    FaultWire& wire = *order_[i];
    std::string peer = "client-" + std::to_string(i);
    EXPECT_TRUE(wire.Ended()) << "the connection is still open";
    EXPECT_TRUE(wire.closed()) << "the stream was never closed";
    EXPECT_EQ(wire.misuse(), "");
    auto fault = handler_.faults.find(peer);
    EXPECT_TRUE(fault == handler_.faults.end()) << fault->second;
  }

  std::size_t size() const { return order_.size(); }
  FaultWire& wire(std::size_t i) { return *order_[i]; }
  int handlers_running() const { return handler_.running; }

 private:
  // Declared first: destroyed after the wires, which may hold its handlers.
  asio::io_context io_;
  std::map<std::string, std::shared_ptr<FaultWire>> wires_;
  std::vector<std::shared_ptr<FaultWire>> order_;
  ExchangeHandler handler_;

  bool AllEnded() const {
    for (const auto& wire : order_) {
      if (!wire->Ended())
        return false;
    }
    return true;
  }
};

// The answer to `ex` when nothing breaks.
std::string Golden(const Exchange& ex) {
  FaultRun run;
  FaultWire& wire = run.Start(ex, Faults{});
  run.Run();
  run.ExpectEndedCleanly(0);
  return wire.output();
}

std::string Head(std::string_view s, std::size_t n = 120) {
  return std::string(s.substr(0, n));
}

TEST(Http1Faults, GoldenAnswers) {
  std::string big = BigBody();
  const std::string want[] = {
      std::string("HTTP/1.1 200 OK\r\nDate: ") + std::string(kDate) +
          "\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsmall"
          "HTTP/1.1 200 OK\r\nDate: " +
          std::string(kDate) +
          "\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
          "800\r\n" +
          big.substr(0, 2048) + "\r\n3b8\r\n" + big.substr(2048) +
          "\r\n0\r\n\r\n"
          "HTTP/1.1 200 OK\r\nDate: " +
          std::string(kDate) +
          "\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
          "HTTP/1.1 200 OK\r\nDate: " +
          std::string(kDate) +
          "\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
          "a\r\npiece one;\r\na\r\npiece two;\r\nb\r\npiece three\r\n0\r\n\r\n",
      std::string("HTTP/1.1 200 OK\r\nDate: ") + std::string(kDate) +
          "\r\nTrailer: X-Length\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Transfer-Encoding: chunked\r\n\r\nf\r\ngot hello world\r\n0\r\nX-Check: 7\r\n"
          "X-Length: 11\r\n\r\n"
          "HTTP/1.1 200 OK\r\nDate: " +
          std::string(kDate) +
          "\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsmall",
      std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: ") + std::string(kDate) +
          "\r\nTrailer: X-Length\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Transfer-Encoding: chunked\r\n\r\ne\r\ngot 0123456789\r\n0\r\nX-Check: \r\n"
          "X-Length: 10\r\n\r\n"
          "HTTP/1.1 200 OK\r\nDate: " +
          std::string(kDate) +
          "\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsmall",
      std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nDate: ") +
          std::string(kDate) + "\r\nUpgrade: echo\r\n\r\necho:earlyping",
  };
  for (std::size_t i = 0; i < Exchanges().size(); ++i) {
    SCOPED_TRACE(Exchanges()[i].name);
    EXPECT_EQ(Golden(Exchanges()[i]), want[i]);
  }
}

// Reads and writes cut to every size up to a few dozen bytes, apart and
// together, change nothing the client sees.
TEST(Http1Faults, ChoppedReadsAndWritesGiveTheGoldenAnswer) {
  constexpr std::size_t kLargest = 40;
  for (const Exchange& ex : Exchanges()) {
    SCOPED_TRACE(ex.name);
    std::string golden = Golden(ex);
    FaultRun run;
    std::vector<std::string> labels;
    for (std::size_t size = 1; size <= kLargest; ++size) {
      run.Start(ex, Faults{.read_size = size});
      labels.push_back("reads of " + std::to_string(size));
      run.Start(ex, Faults{.write_size = size});
      labels.push_back("writes of " + std::to_string(size));
      run.Start(ex, Faults{.read_size = size, .write_size = kLargest + 1 - size});
      labels.push_back("reads of " + std::to_string(size) + ", writes of " +
                       std::to_string(kLargest + 1 - size));
    }
    run.Run();
    for (std::size_t i = 0; i < run.size(); ++i) {
      SCOPED_TRACE(labels[i]);
      run.ExpectEndedCleanly(i);
      ASSERT_EQ(run.wire(i).output(), golden);
    }
  }
}

// Runs `ex` failing at each byte 0..points-1 at the place `where` names, on
// its own and with reads and writes chopped: connections 2n and 2n+1 fail
// at byte n.
std::unique_ptr<FaultRun> RunFailingAtEveryByte(const Exchange& ex, std::size_t points,
                                                std::optional<std::size_t> Faults::*where) {
  auto run = std::make_unique<FaultRun>();
  for (std::size_t n = 0; n < points; ++n) {
    Faults plain;
    plain.*where = n;
    Faults chopped{.read_size = 3, .write_size = 7};
    chopped.*where = n;
    run->Start(ex, plain);
    run->Start(ex, chopped);
  }
  run->Run();
  EXPECT_EQ(run->handlers_running(), 0);
  return run;
}

std::string FailureLabel(std::size_t connection) {
  return "failing at byte " + std::to_string(connection / 2) +
         (connection % 2 == 1 ? ", chopped" : "");
}

// A write that fails at byte N: the client has exactly the first N bytes of
// the golden answer, and the connection ends.
TEST(Http1Faults, WriteFailureAtEveryByteLeavesThatPrefix) {
  for (const Exchange& ex : Exchanges()) {
    SCOPED_TRACE(ex.name);
    std::string golden = Golden(ex);
    std::unique_ptr<FaultRun> run =
        RunFailingAtEveryByte(ex, golden.size(), &Faults::fail_write_at);
    for (std::size_t i = 0; i < run->size(); ++i) {
      SCOPED_TRACE(FailureLabel(i));
      std::size_t n = i / 2;
      run->ExpectEndedCleanly(i);
      EXPECT_TRUE(run->wire(i).write_failed());
      ASSERT_EQ(run->wire(i).output(), golden.substr(0, n))
          << "golden from byte " << n << ": " << Head(std::string_view(golden).substr(n));
    }
  }
}

// A read that fails (the client resets the connection) at any byte of what
// the client sends: the server has read every byte before it, what it wrote
// is a prefix of the golden answer, a handler that was running saw its
// context cancelled, and the connection ends.
TEST(Http1Faults, ReadFailureAtEveryByteLeavesAPrefix) {
  for (const Exchange& ex : Exchanges()) {
    SCOPED_TRACE(ex.name);
    std::string golden = Golden(ex);
    std::size_t sent = ScriptSize(ex);
    std::unique_ptr<FaultRun> run = RunFailingAtEveryByte(ex, sent + 1, &Faults::fail_read_at);
    for (std::size_t i = 0; i < run->size(); ++i) {
      SCOPED_TRACE(FailureLabel(i));
      std::size_t n = i / 2;
      run->ExpectEndedCleanly(i);
      const std::string& out = run->wire(i).output();
      ASSERT_EQ(out, golden.substr(0, out.size()))
          << "golden from byte " << out.size() << ": "
          << Head(std::string_view(golden).substr(out.size()));
      if (n < sent) {
        EXPECT_EQ(run->wire(i).bytes_read(), n);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
