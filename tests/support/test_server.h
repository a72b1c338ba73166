// In-process test servers over real loopback sockets, and a raw client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/front_server.h"
#include "server/request_handler.h"

namespace ostrel::testing {

// A handler made of a coroutine lambda.
class FuncHandler : public RequestHandler {
 public:
  using Fn = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
  explicit FuncHandler(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) override;

 private:
  Fn fn_;
};

class NoiseRouter;
class NoiseClients;

// Runs a FrontServer with `handler` on 127.0.0.1 at a free port (or on a Unix
// socket path), with its own shards, until destroyed.
//
// With OSTREL_TEST_SUSPENDING_WRITES=1 in the environment, every connection
// runs over a SuspendingStream instead (every write waits part-way), and two
// extra connections per shard keep fetching answers of their own bytes
// through the same writer paths the whole time; the server's destruction
// fails the test if any of them received a byte that was not its own.
class TestServer {
 public:
  explicit TestServer(RequestHandler& handler, unsigned shards = 1);
  TestServer(RequestHandler& handler, const std::string& unix_path);
  ~TestServer();

  std::uint16_t port() const { return port_; }

 private:
  void Run(const ListeningSocket& listener);
  asio::awaitable<void> AcceptSuspending();

  bool suspending_;
  std::unique_ptr<NoiseRouter> router_;
  Shards shards_;
  FrontServer server_;
  asio::io_context accept_ctx_;
  std::thread accept_thread_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::string unix_path_;
  std::unique_ptr<NoiseClients> noise_;
};

// A blocking loopback client with time limits, for exact bytes on the wire.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  explicit RawClient(const std::string& unix_path);
  ~RawClient();

  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads until the server closes (or the time limit), returning all bytes.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `n` bytes have arrived (or the server closes / the limit).
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads one HTTP/1 response: head, then a body framed by Content-Length or
  // chunked coding (without a length nor chunking: nothing more).
  // `head_request`: the answer to HEAD has no body whatever its fields say.
  std::string ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(5),
                           bool head_request = false);
  // Whether the server has closed the connection (EOF within `limit`).
  bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(2));
  int fd() const { return fd_; }

 private:
  bool ReadMore(std::string& into, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// Replaces the "Date: ..." value with "<date>" so answers compare exactly.
std::string MaskDate(std::string response);

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Everything written so far (waits a moment for late writers).
  std::string Text();

 private:
  int saved_ = -1;
  int pipe_read_ = -1;
  std::string text_;
};

}  // namespace ostrel::testing
