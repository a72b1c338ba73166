// The runtime and the accept loops. Shards: one io_context per core, each run
// by one thread; every accepted connection lives on one shard for its whole
// life. Each shard accepts for itself from the one listening socket, and a
// new connection wakes one shard that waits for work: connections never
// pass between shards.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "http/request_handler.h"
#include "net/listener.h"
#include "net/shard_marker.h"
#include "server/tls.h"

namespace ostrel {

// How many shards to run: one per core this process may run on, but no more
// than one per 16 descriptors of the open-file limit. Each shard holds three
// descriptors of its own (the event loop, its wake-up and its timer), so a
// process with many cores and few descriptors keeps most of them for
// connections.
unsigned ShardCountFor(unsigned cores, std::uint64_t open_file_limit);

class Shards {
 public:
  // `count` 0 means ShardCountFor this process's cores and open-file limit.
  // When the system refuses a shard (out of descriptors or memory) the ones
  // made so far serve; with none, the system's error is thrown.
  explicit Shards(unsigned count = 0);
  ~Shards();
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  // Starts the shard threads (once).
  void Start();
  asio::io_context& Next();
  asio::io_context& At(std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }

 private:
  void AddShard();

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

class FrontServer {
 public:
  // Writing to a connection the client has closed must fail with an error,
  // not end the process: constructing a server ignores SIGPIPE.
  // With `tls`, every connection speaks TLS (HTTP/1.1 over it).
  FrontServer(Shards& shards, RequestHandler& handler, std::shared_ptr<TlsSettings> tls = nullptr);

  // Accepts on every shard until an accept fails for good, and returns that
  // failure; the calling coroutine waits for it. Temporary failures are
  // logged and retried with a growing delay, by one shard at a time.
  asio::awaitable<Error> Serve(ListeningSocket listener);

  // Blocks the calling thread running Serve on a context of its own.
  Error ServeOnThisThread(const ListeningSocket& listener);

 private:
  Shards& shards_;
  RequestHandler& handler_;
  std::shared_ptr<TlsSettings> tls_;
};

// The delay text of the accept retry line: "5ms" ... "640ms", "1s".
std::string FormatRetryDelay(int milliseconds);

}  // namespace ostrel
