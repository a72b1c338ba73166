// An io_context run by a thread of its own, for tests that drive
// coroutines from the test's thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>
#include <utility>

namespace ostrel::testing {

class Shard {
 public:
  Shard();
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  asio::io_context& context() { return ioc_; }
  // Stops the context and joins its thread (once); pending work is dropped.
  void Stop();

  // Runs a coroutine function on this shard and waits for its result.
  template <class F>
  auto Run(F&& f) {
    return asio::co_spawn(ioc_, std::forward<F>(f), asio::use_future).get();
  }

 private:
  // The thread's loop; ends the process when the loop ends before Stop.
  void RunUntilStopped();

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace ostrel::testing
