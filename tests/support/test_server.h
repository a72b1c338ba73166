// In-process test servers over real loopback sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/request_handler.h"
#include "server/front_server.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/shard.h"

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
  // Runs the accept loop.
  Shard acceptor_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::string unix_path_;
  std::unique_ptr<NoiseClients> noise_;
};

}  // namespace ostrel::testing
