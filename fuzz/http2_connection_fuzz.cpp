// An HTTP/2 connection fed with the fuzzer's bytes after the client preface,
// without TLS: frames, HPACK, flow control, the request checks, the stream
// rules and the reset and field budgets, with a handler that reads each body
// and answers with a status, a body and a trailer (and for two paths, a head
// too large for one frame or for the server). The first byte decides how the
// input is cut into reads.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/response_writer.h"
#include "server/http2/connection.h"

namespace {

using namespace ostrel;

// A stream that hands out the input in reads of a fixed size, then ends.
class MemoryStream final : public ServerStream {
 public:
  MemoryStream(std::string input, std::size_t step) : input_(std::move(input)), step_(step) {}

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override {
    if (pos_ == input_.size()) {
      // The client's close comes a little after its last bytes: handlers
      // and writes get their turns first, as over a network.
      for (int turn = 0; turn < kTurnsBeforeClose && !closed_; ++turn)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (closed_ || pos_ == input_.size())
      co_return IoResult{asio::error::eof, 0};
    std::size_t n = std::min({buf.size(), step_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    // Every write waits a turn, as one to a slow client does: handlers run
    // while the bytes they handed over are still being written.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::size_t n = 0;
    for (const asio::const_buffer& b : bufs)
      n += b.size();
    co_return IoResult{closed_ ? asio::error::broken_pipe : std::error_code(), n};
  }
  void ParkRead(StreamEvents*) override {}
  void WatchRead(std::span<char>, asio::cancellation_slot, StreamEvents*) override {}
  asio::awaitable<std::error_code> WaitWritable() override { co_return std::error_code(); }
  void ShutdownSend() override {}
  void Close() override { closed_ = true; }
  int SendfileFd() override { return -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string) override { return nullptr; }

 private:
  static constexpr int kTurnsBeforeClose = 16;
  std::string input_;
  std::size_t step_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class Handler final : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
      Result<std::size_t> n = co_await req.body->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0)
        break;
      total += *n;
    }
    w.Header().Set("Trailer", "X-Total");
    if (req.url.path == "/large-head")
      w.Header().Set("X-Large", std::string(100000, 'h'));
    if (req.url.path == "/huge-head") {  // past what the server sends: reset
      static const std::string huge(std::size_t{40} << 20, 'h');
      w.Header().Set("X-Huge", huge);
    }
    if (req.url.path == "/interim")
      co_await w.WriteStatus(103);
    co_await w.WriteStatus(req.url.path == "/empty" ? 204 : 200);
    (void)co_await w.WriteBody(std::string(total % 9000, 'x'));
    (void)co_await w.Flush();
    w.Header().Set("X-Total", std::to_string(total));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t step = 1 + data[0] % 64 * 97;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  static Handler handler;
  // One event loop for the whole run, as a shard has: the shard's pools of
  // stream objects hold timers bound to it.
  static asio::io_context ctx(1);
  ctx.restart();
  StartHttp2(std::make_unique<MemoryStream>(std::move(input), step), "fuzz:1", handler,
             ctx.get_executor());
  ctx.run();
  return 0;
}
