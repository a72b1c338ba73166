// ShardMarker: a service in every shard's io_context (the front server's
// Shards add it), by which code tells a shard from any other context.
#pragma once

#include <asio/execution_context.hpp>
#include <atomic>

namespace ostrel {

// Present in the io_context of every shard: such a context runs for the
// life of the process, so per-shard caches may keep timers on it (a timer
// would keep a context that runs until it is out of work from ending).
class ShardMarker : public asio::execution_context::service {
 public:
  using key_type = ShardMarker;
  static inline asio::execution_context::id id;
  explicit ShardMarker(asio::execution_context& context) : service(context) {}

  // The connections this shard serves: the accept loops add one when they
  // choose the shard for a connection, and the connection takes it off when
  // it ends (ConnectionEnded), so that accepting keeps the shards evenly
  // loaded. Read by every shard's accept loop.
  std::atomic<int> connections{0};

  // The shard whose thread this is (set by the thread when it starts), or
  // null on any other thread.
  static ShardMarker* Current() { return current_; }
  static void SetCurrent(ShardMarker* shard) { current_ = shard; }
  // A connection of this thread's shard has ended; nothing elsewhere (a
  // connection destroyed with its event loop, on another thread).
  static void ConnectionEnded() {
    if (current_ != nullptr)
      current_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  void shutdown() override {}
  static inline thread_local ShardMarker* current_ = nullptr;
};

}  // namespace ostrel
