/*
 * Serves a test's handler over real sockets, in one of two ways chosen by an environment variable.
 * Normally the server's own accept loop runs on the acceptor thread. In suspending mode a loop
 * here accepts connections and posts them to the shards in turn over streams whose writes pause
 * part-way, and a router in front of the handler answers extra noise requests. A client thread
 * sends those requests while the server lives and checks the bytes; its first error is stored and
 * becomes a test failure when the server is destroyed.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "server/http1_connection.h"
#include "tests/support/loopback_port.h"
#include "tests/support/suspending_stream.h"

namespace ostrel::testing {

asio::awaitable<void> FuncHandler::Serve(Request& r, ResponseWriter& w) {
  co_await fn_(r, w);
}

namespace {

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so the
// accept loop can end quietly.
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
    // The prefix is 9 characters, so "/__noise/a/2" has the letter at index 9 and the kind digit
    // at 11: it asks for kPieces of 'a'. Any other length or prefix goes to the test's handler.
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
        // The three pieces total 4500 bytes, the size Check expects. No Content-Length is set
        // here, which is why Check can also decode a chunked body.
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
  NoiseClients(std::vector<std::unique_ptr<Peer>> conns, std::string letters)
      : conns_(std::move(conns)), letters_(std::move(letters)) {
    // Started in the body, once every member is initialised, since Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~NoiseClients() { Stop(); }

  // Stops the clients; returns what went wrong, empty when nothing did.
  std::string Stop() {
    // error_ has no lock: the client thread writes it, and it is read here only after the join.
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    return error_;
  }

 private:
  void Run() {
    int round = 0;
    // stop_ is looked at only between rounds, so a round that has begun still reads its answers
    // unless one is wrong.
    while (!stop_ && error_.empty()) {
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        // Two requests go out on a connection before any answer is read, so the server meets
        // pipelined requests. With round 0 and i = 1 the kinds are 1 and 2, kBody then kPieces; in
        // the next round they are 2 and 0.
        for (int k = 0; k < 2; ++k) {
          auto kind = static_cast<int>((round + k + static_cast<int>(i)) % 3);
          std::string req = "GET /__noise/";
          req += letters_[i];
          req += '/';
          req += static_cast<char>('0' + kind);
          req += " HTTP/1.1\r\nHost: noise\r\n\r\n";
          conns_[i]->Write(req);
        }
      }
      for (std::size_t i = 0; i < conns_.size() && error_.empty(); ++i) {
        for (int k = 0; k < 2; ++k) {
          // Same formula as the sending loop, because answers on a connection come back in request
          // order.
          auto kind = static_cast<NoiseKind>((round + k + static_cast<int>(i)) % 3);
          Check(*conns_[i], letters_[i], kind);
        }
      }
      ++round;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Check(Peer& conn, char letter, NoiseKind kind) {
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
      // A size line of "5dc" is hex for 1500: that many bytes are appended, then they and their
      // closing CRLF are dropped. A size of 0 ends the body, and the min keeps remove_prefix in
      // range when the last chunk is cut short.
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

  std::vector<std::unique_ptr<Peer>> conns_;
  std::string letters_;
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

// router_ is declared before shards_ and server_, so it exists when server_ is handed it and is
// destroyed after both.
TestServer::TestServer(RequestHandler& handler, unsigned shards)
    : suspending_(SuspendingWritesWanted()),
      router_(suspending_ ? std::make_unique<NoiseRouter>(handler) : nullptr),
      shards_(shards),
      server_(shards_, router_ ? *router_ : handler) {
  // Through the server's own Listen, at a port outside the range of
  // outgoing connections (tests/support/loopback_port.h).
  Result<ListeningSocket> l = Error("no port tried");
  const std::string in_use = std::strerror(EADDRINUSE);
  for (int attempt = 0; attempt < kListenerPortAttempts; ++attempt) {
    l = Listen("tcp", "127.0.0.1:" + std::to_string(ListenerPortCandidate()));
    // Only a port already in use is worth another candidate; any other error ends the loop and is
    // thrown below.
    if (l || l.error().text().find(in_use) == std::string::npos)
      break;
  }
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
    asio::co_spawn(acceptor_.context(), server_.Serve(copy), [](std::exception_ptr, Error) {});
    return;
  }
  asio::co_spawn(acceptor_.context(), AcceptSuspending(), [](std::exception_ptr) {});
  // Connections are handed to the shards in turn, so the first ones made
  // here put two noise connections on every shard.
  std::vector<std::unique_ptr<Peer>> conns;
  std::string letters;
  // With 3 shards this makes six connections, lettered a to f. The files are all written before
  // the client thread starts, so no noise request finds its file missing.
  for (std::size_t i = 0; i < 2 * shards_.size(); ++i) {
    char letter = static_cast<char>('a' + i % 26);
    router_->AddFile(letter);
    letters.push_back(letter);
    conns.push_back(unix_path_.empty() ? std::make_unique<Peer>(port_)
                                       : std::make_unique<Peer>(unix_path_));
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
  // The acceptor closes the descriptor it is given, so it gets a duplicate and fd_ stays open for
  // the destructor.
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor(executor, protocol,
                                                                       ::dup(fd_));
  acceptor.non_blocking(true);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Accepting is tried first and waiting only after it fails, so connections queued together
      // are taken without a wait between them. An error from the wait, as on cancellation, ends
      // the loop.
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
    // The socket is built inside the shard's own loop, which then runs the connection. Until
    // assign succeeds nothing owns fd, so the failure path closes it by hand. The raw router
    // pointer holds because router_ outlives shards_.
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
  // The clients stop while the server still answers; otherwise a read under way could end early
  // and be reported as a noise error.
  if (noise_) {
    std::string noise_error = noise_->Stop();
    if (!noise_error.empty())
      ADD_FAILURE() << noise_error;
    noise_.reset();
  }
  // The accept loop's thread is joined before fd_ is closed, so nothing running there can still
  // use that descriptor number.
  acceptor_.Stop();
  ::close(fd_);
  if (!unix_path_.empty())
    ::unlink(unix_path_.c_str());
}

}  // namespace ostrel::testing
