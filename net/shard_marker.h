// ShardMarker: a service in every shard's io_context (the front server's
// Shards add it), by which code tells a shard from any other context.
#pragma once

#include <asio/execution_context.hpp>

namespace ostrel {

// Present in the io_context of every shard: such a context runs for the
// life of the process, so per-shard caches may keep timers on it (a timer
// would keep a context that runs until it is out of work from ending).
class ShardMarker : public asio::execution_context::service {
 public:
  using key_type = ShardMarker;
  static inline asio::execution_context::id id;
  explicit ShardMarker(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace ostrel
