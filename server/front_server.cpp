#include "server/front_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/task_trace.h"
#include "net/draining_read.h"
#include "server/http1_connection.h"
#include "server/http2/connection.h"
#include "server/server_stream.h"
#include "server/tls_stream.h"

namespace ostrel {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using GenericAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Failures after which accepting is tried again: the peer gave up before the
// accept, an interrupted call, and running out of descriptors or memory.
// (A call that would block just waits for the next connection.)
bool IsTemporaryAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EPROTO:
      return ec.category() == asio::system_category();
    default:
      return false;
  }
}

// A TLS connection: the handshake, then the protocol it agreed on (ALPN).
asio::awaitable<void> ServeTls(PlainStream::Socket socket, std::string peer,
                               RequestHandler& handler, std::shared_ptr<TlsSettings> settings,
                               asio::io_context::executor_type executor) {
  std::unique_ptr<TlsStream> stream = co_await AcceptTls(std::move(socket), peer, settings);
  if (stream == nullptr)
    co_return;
  if (stream->tls_state()->negotiated_protocol == "h2") {
    StartHttp2(std::move(stream), std::move(peer), handler, executor);
  } else {
    StartHttp1(std::move(stream), std::move(peer), handler, executor);
  }
}

void StartTls(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
              std::shared_ptr<TlsSettings> settings, asio::io_context::executor_type executor) {
  asio::co_spawn(
      executor,
      ServeTls(std::move(socket), std::move(peer), handler, std::move(settings), executor),
      LogEscapedFailure{"http: TLS handshake task"});
}

// An accepted descriptor on its way to its shard; closed if it never gets
// there (the shard stopped first).
class AcceptedFd {
 public:
  explicit AcceptedFd(int fd) : fd_(fd) {}
  AcceptedFd(AcceptedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedFd(const AcceptedFd&) = delete;
  AcceptedFd& operator=(const AcceptedFd&) = delete;
  ~AcceptedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

std::string PeerText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";  // an unnamed Unix-domain peer
}

}  // namespace

std::string FormatRetryDelay(int milliseconds) {
  if (milliseconds >= 1000 && milliseconds % 1000 == 0)
    return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

FrontServer::FrontServer(Shards& shards, RequestHandler& handler, std::shared_ptr<TlsSettings> tls)
    : shards_(shards), handler_(handler), tls_(std::move(tls)) {
  std::signal(SIGPIPE, SIG_IGN);
}

unsigned ShardCountFor(unsigned cores, std::uint64_t open_file_limit) {
  constexpr std::uint64_t kDescriptorsPerShard = 16;
  std::uint64_t count = std::min<std::uint64_t>(cores, open_file_limit / kDescriptorsPerShard);
  return static_cast<unsigned>(std::max<std::uint64_t>(count, 1));
}

namespace {

// The cores this process may run on: an affinity mask (taskset, a cpuset)
// leaves fewer than the machine has.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  return limit.rlim_cur;
}

}  // namespace

Shards::Shards(unsigned count) {
  if (count == 0)
    count = ShardCountFor(UsableCores(), OpenFileLimit());
  for (unsigned i = 0; i < count; ++i) {
    try {
      AddShard();
    } catch (const std::system_error&) {
      if (contexts_.empty())
        throw;
      break;
    }
  }
}

// Made whole before it joins the others, so that a shard the system refuses
// leaves nothing behind.
void Shards::AddShard() {
  // Each socket is used by its own shard only, so the reactor needs no
  // per-socket lock; posting between threads stays safe.
  auto context = std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // Create the shard's reactor and timer queue now: made lazily, they would
  // need descriptors of their own at the first connection, which may come
  // when the process has run out of them.
  { PlainStream::Socket warm_socket(*context); }
  asio::use_service<ShardMarker>(*context);
  guards_.reserve(guards_.size() + 1);
  contexts_.reserve(contexts_.size() + 1);
  guards_.push_back(asio::make_work_guard(*context));
  contexts_.push_back(std::move(context));
}

Shards::~Shards() {
  guards_.clear();
  for (auto& ctx : contexts_)
    ctx->stop();
  for (auto& t : threads_)
    t.join();
}

void Shards::Start() {
  if (!threads_.empty())
    return;
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      // A failure escaping a completion handler ends that handler, not the
      // shard: it is logged and the shard goes on serving.
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          Log(std::string("http: shard task failed: ") + e.what());
        } catch (...) {
          Log("http: shard task failed");
        }
      }
    });
  }
}

asio::io_context& Shards::Next() {
  asio::io_context& ctx = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return ctx;
}

asio::awaitable<Error> FrontServer::Serve(ListeningSocket listener) {
  auto executor = co_await asio::this_coro::executor;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  int family = local.ss_family;
  asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  // The acceptor only tells when connections are waiting; they are taken with
  // accept4(2) here and registered by the shard that serves them, so that a
  // socket is only ever touched by its own shard's thread.
  GenericAcceptor acceptor(executor, protocol, ::dup(listener.fd));
  acceptor.non_blocking(true);
  int delay_ms = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ms = 0;
      if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      tasks::Trace(tasks::TraceEvent::Phase::kInstant, "accept", 0);
      asio::io_context& shard = shards_.Next();
      asio::post(shard, [fd = AcceptedFd(fd), protocol,
                         peer = PeerText(reinterpret_cast<const sockaddr*>(&peer)),
                         &handler = handler_, tls = tls_, &shard]() mutable {
        PlainStream::Socket socket(shard);
        std::error_code ec;
        socket.assign(protocol, fd.get(), ec);
        if (ec)
          return;
        fd.release();
        AssumeOwnNonBlocking(socket);
        if (tls) {
          StartTls(std::move(socket), std::move(peer), handler, std::move(tls),
                   shard.get_executor());
        } else {
          StartHttp1(std::move(socket), std::move(peer), handler, shard.get_executor());
        }
      });
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing waiting: sleep until a connection arrives.
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (ec)
        co_return Error("accept4: " + ec.message());
      continue;
    }
    std::error_code ec(err, asio::system_category());
    if (!IsTemporaryAcceptError(ec))
      co_return Error("accept4: " + ec.message());
    delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000);
    Log("http: Accept error: accept4: " + ec.message() + "; retrying in " +
        FormatRetryDelay(delay_ms));
    asio::steady_timer timer(executor, std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(kAsTuple);
  }
}

Error FrontServer::ServeOnThisThread(const ListeningSocket& listener) {
  asio::io_context ctx(1);
  Error result;
  asio::co_spawn(ctx, Serve(listener), [&](std::exception_ptr e, Error err) {
    result = e ? Error("accept loop failed") : std::move(err);
  });
  ctx.run();
  return result;
}

}  // namespace ostrel
