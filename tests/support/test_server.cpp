#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"

namespace ostrel::testing {

TestServer::TestServer(RequestHandler& handler, unsigned shards)
    : shards_(shards), server_(shards_, handler) {
  Result<ListeningSocket> l = Listen("tcp", "127.0.0.1:0");
  if (!l)
    throw std::runtime_error(l.error().text());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Run(*l);
}

TestServer::TestServer(RequestHandler& handler, const std::string& unix_path)
    : shards_(1), server_(shards_, handler), unix_path_(unix_path) {
  ::unlink(unix_path.c_str());
  Result<ListeningSocket> l = Listen("unix", unix_path);
  if (!l)
    throw std::runtime_error(l.error().text());
  Run(*l);
}

void TestServer::Run(const ListeningSocket& listener) {
  fd_ = listener.fd;
  shards_.Start();
  ListeningSocket copy = listener;
  asio::co_spawn(accept_ctx_, server_.Serve(copy), [](std::exception_ptr, Error) {});
  accept_thread_ = std::thread([this] { accept_ctx_.run(); });
}

TestServer::~TestServer() {
  accept_ctx_.stop();
  accept_thread_.join();
  ::close(fd_);
  if (!unix_path_.empty())
    ::unlink(unix_path_.c_str());
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawClient::RawClient(const std::string& unix_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0)
    ::close(fd_);
}

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawClient::ReadMore(std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::ReadAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(pending_);
  pending_.clear();
  while (ReadMore(out, deadline)) {
  }
  return out;
}

std::string RawClient::ReadBytes(std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < n && ReadMore(pending_, deadline)) {
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string RawClient::ReadResponse(std::chrono::milliseconds limit, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(pending_, deadline)) {
      std::string out = std::move(pending_);
      pending_.clear();
      return out;
    }
  }
  std::size_t total = head_end + 4;
  std::string head = pending_.substr(0, total);
  std::string lower = ToLowerAscii(head);
  int status = std::atoi(head.c_str() + 9);
  bool no_body = head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!no_body) {
    if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      total += std::stoul(head.substr(cl + 18));
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // Read until the last chunk and the empty line after the trailers.
      for (;;) {
        std::size_t end = pending_.find("\r\n0\r\n", head_end);
        if (end != std::string::npos) {
          std::size_t fin = pending_.find("\r\n\r\n", end + 3);
          if (fin != std::string::npos) {
            total = fin + 4;
            break;
          }
        }
        if (!ReadMore(pending_, deadline)) {
          total = pending_.size();
          break;
        }
      }
    }
  }
  while (pending_.size() < total && ReadMore(pending_, deadline)) {
  }
  std::string out = pending_.substr(0, std::min(total, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool RawClient::ClosedByPeer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0)
      return true;
    if (n < 0)
      return errno == ECONNRESET;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string MaskDate(std::string response) {
  std::size_t pos = 0;
  while ((pos = response.find("\r\nDate: ", pos)) != std::string::npos) {
    std::size_t start = pos + 8;
    std::size_t end = response.find("\r\n", start);
    response.replace(start, end - start, "<date>");
    pos = start;
  }
  return response;
}

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  pipe_read_ = fds[0];
  ::fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  if (pipe_read_ >= 0)
    ::close(pipe_read_);
}

std::string StderrCapture::Text() {
  for (int i = 0; i < 5; ++i) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_read_, buf, sizeof buf)) > 0)
      text_.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text_;
}

}  // namespace ostrel::testing
