// The whole request path of a keep-alive HTTP/1.1 connection: the idle
// connection receives a request, reads and parses the head, routes it, runs
// the handler, frames and writes the response, and parks again. Client and
// server share one thread and talk over a Unix socket pair, so the figure is
// the server's work per request plus the few system calls of both ends,
// without a network stack or a second process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/route_table.h"
#include "server/http1_connection.h"
#include "server/server_stream.h"

namespace ostrel {
namespace {

// Answers with a fixed 1 KiB text body, like a small static file.
class KibHandler final : public RequestHandler {
 public:
  KibHandler() : body_(1024, 'x') {}
  asio::awaitable<void> Serve(Request&, ResponseWriter& w) override {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
    co_await w.WriteBody(body_);
  }

 private:
  std::string body_;
};

RouteTable& Routes() {
  static RouteTable* table = [] {
    auto* t = new RouteTable;
    auto kib = std::make_shared<KibHandler>();
    for (const char* pattern : {"/static/", "/api/", "/health"}) {
      if (!t->Register(pattern, kib))
        std::abort();
    }
    return t;
  }();
  return *table;
}

// The client end: sends a request, then collects one response while the
// server's io_context runs on the same thread.
class Client {
 public:
  Client(int fd, asio::io_context& ctx) : fd_(fd), ctx_(ctx) {}
  ~Client() { ::close(fd_); }

  // Sends `request` and runs the server until the whole response is in.
  // Returns false on a failure or a malformed answer.
  bool RoundTrip(std::string_view request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return false;
    response_.clear();
    std::size_t want = 0;
    for (;;) {
      // Runs the server until it is idle: waits for the first ready handler,
      // then runs every handler that became ready after it.
      if (ctx_.run_one() == 0)
        return false;
      ctx_.poll();
      for (;;) {
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
          return false;
        if (n < 0)
          break;  // incomplete: the server still has work pending
        response_.append(buf, static_cast<std::size_t>(n));
        if (want == 0)
          want = ResponseLength(response_);
        if (want != 0 && response_.size() >= want)
          return response_.size() == want;
      }
    }
  }
  const std::string& response() const { return response_; }

 private:
  // The length of a response framed by Content-Length, once its head is in.
  static std::size_t ResponseLength(std::string_view r) {
    std::size_t end = r.find("\r\n\r\n");
    if (end == std::string_view::npos)
      return 0;
    constexpr std::string_view kField = "\r\nContent-Length: ";
    std::size_t at = r.substr(0, end).find(kField);
    if (at == std::string_view::npos)
      return end + 4;
    std::size_t length = 0;
    const char* digits = r.data() + at + kField.size();
    std::from_chars(digits, r.data() + end, length);
    return end + 4 + length;
  }

  int fd_;
  asio::io_context& ctx_;
  std::string response_;
};

void BM_Http1KeepAliveRequest(benchmark::State& state, std::string_view request,
                              std::string_view want_status_line) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  asio::io_context ctx(1);
  {
    PlainStream::Socket socket(ctx, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    StartHttp1(std::move(socket), "127.0.0.1:50000", Routes(), ctx.get_executor());
  }
  {
    Client client(fds[1], ctx);
    // One request to check the answer before timing.
    if (!client.RoundTrip(request) || !client.response().starts_with(want_status_line)) {
      state.SkipWithError(("unexpected answer: " + client.response().substr(0, 40)).c_str());
    } else {
      state.counters["resp_bytes"] = static_cast<double>(client.response().size());
      for (auto _ : state) {
        if (!client.RoundTrip(request)) {
          state.SkipWithError("round trip failed");
          break;
        }
      }
      state.SetItemsProcessed(state.iterations());
    }
  }
  // The client has closed its end: the server sees the end of the stream,
  // closes the connection and frees it.
  ctx.restart();
  ctx.run();
}

constexpr std::string_view kNotFound = "GET /nothing/here HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
constexpr std::string_view kKib = "GET /static/1k.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
constexpr std::string_view kKibBrowser =
    "GET /static/1k.txt?v=3 HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f1c2a9b8e7d6c5b4a39281706f5e4d3; theme=dark; consent=1\r\n"
    "Referer: https://www.example.test/docs/getting-started\r\n"
    "\r\n";

// A path no route covers: the route table's own 404.
BENCHMARK_CAPTURE(BM_Http1KeepAliveRequest, not_found, kNotFound, "HTTP/1.1 404 Not Found\r\n");
// A handler answering 1 KiB: head framing, Content-Length, body copy.
BENCHMARK_CAPTURE(BM_Http1KeepAliveRequest, kib_body, kKib, "HTTP/1.1 200 OK\r\n");
// The same with a browser-sized head.
BENCHMARK_CAPTURE(BM_Http1KeepAliveRequest, kib_body_browser_head, kKibBrowser,
                  "HTTP/1.1 200 OK\r\n");

}  // namespace
}  // namespace ostrel
