// Backends for tests of the proxy, on real loopback sockets: a scripted one
// (each accepted connection is served by a script on a thread of its own),
// one that refuses, and one that never answers a dial.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/backend_dialer.h"
#include "tests/support/peer.h"

namespace ostrel::testing {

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

}  // namespace ostrel::testing
