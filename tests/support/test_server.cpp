#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/strings.h"
#include "server/http1_connection.h"
#include "tests/support/suspending_stream.h"

namespace ostrel::testing {

asio::awaitable<void> FuncHandler::Serve(Request& r, ResponseWriter& w) {
  co_await fn_(r, w);
}

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool SuspendingWritesWanted() {
  const char* v = std::getenv("OSTREL_TEST_SUSPENDING_WRITES");
  return v != nullptr && std::string_view(v) == "1";
}

// What one noise request asks for: a letter that only its connection uses,
// and one of the writer's paths.
enum class NoiseKind { kFile, kBody, kPieces };
constexpr std::size_t kNoiseFileSize = 10000;
constexpr std::size_t kNoiseBodySize = 5000;
constexpr std::size_t kNoisePieceSize = 1500;
constexpr int kNoisePieces = 3;

std::size_t NoiseSize(NoiseKind kind) {
  switch (kind) {
    case NoiseKind::kFile:
      return kNoiseFileSize;
    case NoiseKind::kBody:
      return kNoiseBodySize;
    case NoiseKind::kPieces:
      return kNoisePieceSize * kNoisePieces;
  }
  return 0;
}

}  // namespace

// Sends "/__noise/<letter>/<kind>" to the noise handler, everything else to
// the test's handler.
class NoiseRouter final : public RequestHandler {
 public:
  explicit NoiseRouter(RequestHandler& inner) : inner_(inner) {
    char dir_template[] = "/tmp/ostrel-noise-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
  }
  ~NoiseRouter() override {
    for (const std::string& f : files_)
      ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  // A file of kNoiseFileSize bytes of `letter`, made before serving starts.
  void AddFile(char letter) {
    std::string path = dir_ + "/" + letter;
    std::string bytes(kNoiseFileSize, letter);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write " + path);
    ::close(fd);
    files_.push_back(path);
  }

  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    std::string_view path = req.url.path;
    if (!path.starts_with("/__noise/") || path.size() != 12) {
      co_await inner_.Serve(req, w);
      co_return;
    }
    char letter = path[9];
    auto kind = static_cast<NoiseKind>(path[11] - '0');
    switch (kind) {
      case NoiseKind::kFile: {
        int fd = ::open((dir_ + "/" + letter).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          co_return;
        w.Header().Set("Content-Length", std::to_string(kNoiseFileSize));
        co_await w.WriteStatus(200);
        (void)co_await w.WriteFileRange(fd, 0, kNoiseFileSize);
        ::close(fd);
        break;
      }
      case NoiseKind::kBody:
        co_await w.WriteBody(std::string(kNoiseBodySize, letter));
        break;
      case NoiseKind::kPieces:
        for (int i = 0; i < kNoisePieces; ++i) {
          co_await w.WriteBody(std::string(kNoisePieceSize, letter));
          co_await w.Flush();
        }
        break;
    }
  }

 private:
  RequestHandler& inner_;
  std::string dir_;
  std::vector<std::string> files_;
};

// Connections that keep asking for their own letter's answers and check
// every body byte.
class NoiseClients {
 public:
  NoiseClients(std::vector<std::unique_ptr<RawClient>> conns, std::string letters)
      : conns_(std::move(conns)), letters_(std::move(letters)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~NoiseClients() { Stop(); }

  // Stops the clients; returns what went wrong, empty when nothing did.
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    return error_;
  }

 private:
  void Run() {
    int round = 0;
    while (!stop_ && error_.empty()) {
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        for (int k = 0; k < 2; ++k) {
          auto kind = static_cast<int>((round + k + static_cast<int>(i)) % 3);
          std::string req = "GET /__noise/";
          req += letters_[i];
          req += '/';
          req += static_cast<char>('0' + kind);
          req += " HTTP/1.1\r\nHost: noise\r\n\r\n";
          conns_[i]->Send(req);
        }
      }
      for (std::size_t i = 0; i < conns_.size() && error_.empty(); ++i) {
        for (int k = 0; k < 2; ++k) {
          auto kind = static_cast<NoiseKind>((round + k + static_cast<int>(i)) % 3);
          Check(*conns_[i], letters_[i], kind);
        }
      }
      ++round;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Check(RawClient& conn, char letter, NoiseKind kind) {
    std::string response = conn.ReadResponse(std::chrono::seconds(20));
    std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos || !response.starts_with("HTTP/1.1 200 OK")) {
      error_ = "noise answer cut short: " + response.substr(0, 200);
      return;
    }
    std::string head = ToLowerAscii(response.substr(0, head_end + 4));
    std::string_view body(response);
    body.remove_prefix(head_end + 4);
    std::string decoded;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      while (!body.empty()) {
        std::size_t line_end = body.find("\r\n");
        std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        body.remove_prefix(line_end + 2);
        if (size == 0)
          break;
        decoded.append(body.substr(0, size));
        body.remove_prefix(std::min(body.size(), size + 2));
      }
      body = decoded;
    }
    if (body.size() != NoiseSize(kind) ||
        body.find_first_not_of(letter) != std::string_view::npos) {
      error_ = std::string("a noise connection received bytes that are not its own: wanted ") +
               std::to_string(NoiseSize(kind)) + " x '" + letter + "', got " +
               std::string(body.substr(0, 100));
    }
  }

  std::vector<std::unique_ptr<RawClient>> conns_;
  std::string letters_;
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

TestServer::TestServer(RequestHandler& handler, unsigned shards)
    : suspending_(SuspendingWritesWanted()),
      router_(suspending_ ? std::make_unique<NoiseRouter>(handler) : nullptr),
      shards_(shards),
      server_(shards_, router_ ? *router_ : handler) {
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
    : suspending_(SuspendingWritesWanted()),
      router_(suspending_ ? std::make_unique<NoiseRouter>(handler) : nullptr),
      shards_(1),
      server_(shards_, router_ ? *router_ : handler),
      unix_path_(unix_path) {
  ::unlink(unix_path.c_str());
  Result<ListeningSocket> l = Listen("unix", unix_path);
  if (!l)
    throw std::runtime_error(l.error().text());
  Run(*l);
}

void TestServer::Run(const ListeningSocket& listener) {
  fd_ = listener.fd;
  shards_.Start();
  if (!suspending_) {
    ListeningSocket copy = listener;
    asio::co_spawn(accept_ctx_, server_.Serve(copy), [](std::exception_ptr, Error) {});
    accept_thread_ = std::thread([this] { accept_ctx_.run(); });
    return;
  }
  asio::co_spawn(accept_ctx_, AcceptSuspending(), [](std::exception_ptr) {});
  accept_thread_ = std::thread([this] { accept_ctx_.run(); });
  // Connections are handed to the shards in turn, so the first ones made
  // here put two noise connections on every shard.
  std::vector<std::unique_ptr<RawClient>> conns;
  std::string letters;
  for (std::size_t i = 0; i < 2 * shards_.size(); ++i) {
    char letter = static_cast<char>('a' + i % 26);
    router_->AddFile(letter);
    letters.push_back(letter);
    conns.push_back(unix_path_.empty() ? std::make_unique<RawClient>(port_)
                                       : std::make_unique<RawClient>(unix_path_));
  }
  noise_ = std::make_unique<NoiseClients>(std::move(conns), std::move(letters));
}

asio::awaitable<void> TestServer::AcceptSuspending() {
  auto executor = co_await asio::this_coro::executor;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  int family = local.ss_family;
  asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor(executor, protocol,
                                                                       ::dup(fd_));
  acceptor.non_blocking(true);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (ec)
        co_return;
      continue;
    }
    asio::io_context& shard = shards_.Next();
    std::string peer_text = "@";  // an unnamed Unix-domain peer
    if (family == AF_INET) {
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      peer_text = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    }
    asio::post(shard, [fd, protocol, &shard, router = router_.get(), peer_text] {
      PlainStream::Socket socket(shard);
      std::error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      StartHttp1(std::make_unique<SuspendingStream>(std::move(socket)), peer_text, *router,
                 shard.get_executor());
    });
  }
}

TestServer::~TestServer() {
  if (noise_) {
    std::string noise_error = noise_->Stop();
    if (!noise_error.empty())
      ADD_FAILURE() << noise_error;
    noise_.reset();
  }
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
