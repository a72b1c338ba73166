/*
 * Runs a listening socket whose accepted connections are each handed to a test's script on a
 * separate thread. The constructor binds, listens and starts the accept thread; that thread
 * numbers connections from 0 and starts the workers, and the destructor joins them all. The mutex
 * guards the worker list and the recorded bytes, while atomics carry the stop flag and the counts.
 */
#include "tests/support/scripted_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/loopback_port.h"

namespace ostrel::testing {
namespace {

// Throws when a call that sets up a test backend failed: the test then
// fails naming the reason, instead of dialling port 0 or hanging.
void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test backend: ") + what + ": " + std::strerror(errno));
}

std::string LoopbackAddress(const sockaddr_in& bound) {
  return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
}

}  // namespace

ScriptedBackend::ScriptedBackend(Script script, bool unix_socket) : script_(std::move(script)) {
  if (unix_socket) {
    char tmpl[] = "/tmp/ostrel-proxy-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string path = dir_ + "/backend.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listen_fd_ >= 0, "socket");
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path is 42 characters, 29 from the template and 13 for the file name, so with its
    // terminator it fits the 108 bytes of Linux's sun_path.
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0, "bind");
    endpoint_ = {"unix", path};
  } else {
    sockaddr_in sin;
    listen_fd_ = BindLoopbackTcp(sin, true);
    endpoint_ = {"tcp", LoopbackAddress(sin)};
  }
  Check(::listen(listen_fd_, 128) == 0, "listen");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so no worker can be added after the swap. The joins happen outside
// the lock because a script may still call Record, which takes it.
ScriptedBackend::~ScriptedBackend() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers)
    t.join();
  ::close(listen_fd_);
  if (!dir_.empty()) {
    ::unlink((dir_ + "/backend.sock").c_str());
    ::rmdir(dir_.c_str());
  }
}

void ScriptedBackend::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ even when nobody connects.
    if (::poll(&p, 1, 20) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    int index = accepted_++;
    // Counted before the thread exists, so WaitIdle can't miss a script about to start; the count
    // drops only after the peer is destroyed.
    ++running_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, index] {
      {
        Peer peer(Peer::Accepted{fd});
        script_(peer, index);
      }
      --running_;
    });
  }
}

void ScriptedBackend::WaitIdle() {
  // A script still running after 10 seconds no longer holds the caller, which gets no sign of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ScriptedBackend::Record(std::string bytes) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(bytes));
}

std::vector<std::string> ScriptedBackend::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::string UnusedLoopbackPort() {
  sockaddr_in sin;
  ::close(BindLoopbackTcp(sin));
  return std::to_string(ntohs(sin.sin_port));
}

BlackholeEndpoint::BlackholeEndpoint() {
  sockaddr_in sin;
  listen_fd_ = BindLoopbackTcp(sin);
  ::listen(listen_fd_, 0);
  // One connection fills the accept queue; later attempts get no answer.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  endpoint_ = {"tcp", LoopbackAddress(sin)};
}

BlackholeEndpoint::~BlackholeEndpoint() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

}  // namespace ostrel::testing
