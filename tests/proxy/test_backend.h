// Test helpers for the proxy: a scripted backend on real loopback sockets
// (each accepted connection is served by a script on a thread of its own,
// with blocking reads bounded by a time-out), shards that run io_contexts on
// threads, and a descriptor count.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/backend_dialer.h"

namespace ostrel::testing_support {

// One accepted connection, seen from the backend.
class Peer {
 public:
  explicit Peer(int fd);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Reads up to and including the empty line that ends a head. Returns ""
  // when the connection ends (or times out) first.
  std::string ReadHead();
  // Reads exactly `n` bytes (fewer at end of stream).
  std::string ReadExactly(std::size_t n);
  // Reads a chunked body through its closing empty line, returning the raw
  // bytes as sent.
  std::string ReadChunked();
  // Reads until the other side closes (or the time-out passes).
  std::string ReadUntilClose();
  // Whether the other side closes within `ms` without sending anything.
  bool WaitForClose(int ms);
  void Write(std::string_view bytes);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill();
  int fd_;
  std::string buffered_;
};

class ScriptedBackend {
 public:
  using Script = std::function<void(Peer& peer, int index)>;

  // Listens on 127.0.0.1 (an ephemeral port), or on a Unix socket in a
  // temporary directory when `unix_socket` is set.
  explicit ScriptedBackend(Script script, bool unix_socket = false);
  ~ScriptedBackend();

  BackendEndpoint endpoint() const { return endpoint_; }
  int accepted() const { return accepted_.load(); }
  // Waits until every script started so far has returned.
  void WaitIdle();

  // Records what scripts received, in order.
  void Record(std::string bytes);
  std::vector<std::string> received();

 private:
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  std::string dir_;
  BackendEndpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> running_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> received_;
};

// An io_context run by one thread.
class Shard {
 public:
  Shard();
  ~Shard();
  asio::io_context& context() { return ioc_; }
  void Stop();

  // Runs a coroutine function on this shard and waits for its result.
  template <class F>
  auto Run(F&& f) {
    return asio::co_spawn(ioc_, std::forward<F>(f), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Open file descriptors of this process.
int CountOpenFds();

// A loopback TCP port that nobody listens on (bound once, then released):
// dialling it is refused.
std::string UnusedLoopbackPort();

// A TCP endpoint that accepts nothing further: its accept queue is full, so
// connection attempts hang until they time out.
class BlackholeEndpoint {
 public:
  BlackholeEndpoint();
  ~BlackholeEndpoint();
  BackendEndpoint endpoint() const { return endpoint_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  BackendEndpoint endpoint_;
};

}  // namespace ostrel::testing_support
