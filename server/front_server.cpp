#include "server/front_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/task_trace.h"
#include "net/accept_wake.h"
#include "net/draining_read.h"
#include "net/post_gate.h"
#include "server/http1_connection.h"
#include "server/http2/connection.h"
#include "server/server_stream.h"
#include "server/tls_stream.h"

namespace ostrel {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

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
  // Counted on its shard from the accept on; until a connection serves it,
  // the handshake takes it off again when it ends.
  struct HandshakeCount {
    bool handed_on = false;
    ~HandshakeCount() {
      if (!handed_on)
        ShardMarker::ConnectionEnded();
    }
  } count;
  std::unique_ptr<TlsStream> stream = co_await AcceptTls(std::move(socket), peer, settings);
  if (stream == nullptr)
    co_return;
  count.handed_on = true;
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
      ShardMarker::SetCurrent(&asio::use_service<ShardMarker>(*c));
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

namespace {

// What the accept loops of one Serve share: the delay before accepting
// again after a temporary failure, which one loop at a time waits out and
// logs, as one accept loop would; and the first failure for good, which
// ends Serve.
// How many more connections than the least loaded shard a shard may serve
// before it hands the next one it accepts on: small enough that no shard
// serves noticeably more connections than another, large enough that the
// unevenness with which the kernel wakes shards costs no hand-off.
constexpr int kAcceptLead = 2;

struct AcceptShared {
  AcceptShared(asio::any_io_executor ex, std::vector<ShardMarker*> shards)
      : serve_executor(ex),
        serve_gate(PostGate::Of(asio::query(ex, asio::execution::context))),
        shards(std::move(shards)) {}

  std::mutex mu;
  int delay_ms = 0;       // guarded by mu
  bool retrying = false;  // a loop waits out the delay (guarded by mu)
  bool ended = false;     // a failure for good was reported (guarded by mu)
  // Set while the delay is not zero, so that the next success resets it;
  // read without the mutex on every accept.
  std::atomic<bool> delayed{false};

  // The end of serving, handed to Serve on its own executor, through the
  // gate of its event loop (which may end before the accept loops do).
  asio::any_io_executor serve_executor;
  std::shared_ptr<PostGate::State> serve_gate;
  std::optional<Error> failure;        // on serve_executor
  asio::steady_timer* wake = nullptr;  // Serve's, while it waits

  // Each shard's count of the connections it serves.
  std::vector<ShardMarker*> shards;

  // The shard that serves a connection shard `self` accepted: itself,
  // unless it serves kAcceptLead connections more than the least loaded
  // shard, which then gets it. A shard woken while the others work may
  // drain a whole burst of connections; this spreads them. The shard
  // chosen counts the connection at once.
  std::size_t ServerOf(std::size_t self) {
    std::size_t least = self;
    int least_n = shards[self]->connections.load(std::memory_order_relaxed);
    const int own = least_n;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      int n = shards[i]->connections.load(std::memory_order_relaxed);
      if (n < least_n) {
        least = i;
        least_n = n;
      }
    }
    if (own < least_n + kAcceptLead)
      least = self;
    shards[least]->connections.fetch_add(1, std::memory_order_relaxed);
    return least;
  }

  void Succeeded() {
    if (!delayed.load(std::memory_order_relaxed))
      return;
    std::lock_guard lock(mu);
    delay_ms = 0;
    delayed = false;
  }

  void Fail(const std::shared_ptr<AcceptShared>& self, Error error) {
    {
      std::lock_guard lock(mu);
      if (ended)
        return;
      ended = true;
    }
    serve_gate->Post(serve_executor, [self, error = std::move(error)]() mutable {
      self->failure = std::move(error);
      if (self->wake != nullptr)
        self->wake->cancel();
    });
  }
};

// Connections handed to a shard's loop at once before it lets the shard's
// other work run: a burst of connections waits a little, but never holds up
// the requests of those accepted before.
constexpr int kAcceptsPerTurn = 16;

// Starts serving an accepted connection on `shard`, the thread it runs on.
void ServeOn(asio::io_context& shard, int fd, asio::generic::stream_protocol protocol,
             std::string peer, RequestHandler& handler, const std::shared_ptr<TlsSettings>& tls) {
  PlainStream::Socket socket(shard);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    ShardMarker::ConnectionEnded();
    return;
  }
  AssumeOwnNonBlocking(socket);
  if (tls) {
    StartTls(std::move(socket), std::move(peer), handler, tls, shard.get_executor());
  } else {
    StartHttp1(std::move(socket), std::move(peer), handler, shard.get_executor());
  }
}

// An accepted descriptor on its way to another shard; closed if it never
// gets there (the shard stopped first).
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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Accepts on one shard, through its own copy `fd` of the listening socket,
// and serves each connection on this shard.
asio::awaitable<void> AcceptOnShard(Shards& shards, std::size_t self,
                                    std::shared_ptr<AcceptShared> shared, int fd,
                                    asio::generic::stream_protocol protocol,
                                    RequestHandler& handler, std::shared_ptr<TlsSettings> tls) {
  asio::io_context& shard = shards.At(self);
  auto executor = co_await asio::this_coro::executor;
  const int family = protocol.family();
  // Waited on for readiness only; connections are taken with accept4(2).
  asio::generic::stream_protocol::socket listener(executor);
  std::error_code assigned;
  listener.assign(protocol, fd, assigned);
  if (assigned) {
    ::close(fd);
    shared->Fail(shared, Error("accept4: " + assigned.message()));
    co_return;
  }
  // Shared by every copy: a loop with nothing to accept goes back to waiting.
  listener.non_blocking(true, assigned);
  WakeOneLoopPerConnection(listener);
  int accepted_this_turn = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int conn = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      shared->Succeeded();
      if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      tasks::Trace(tasks::TraceEvent::Phase::kInstant, "accept", 0);
      std::string peer_text = PeerText(reinterpret_cast<const sockaddr*>(&peer));
      std::size_t server = shared->ServerOf(self);
      if (server == self) {
        ServeOn(shard, conn, protocol, std::move(peer_text), handler, tls);
      } else {
        asio::io_context& other = shards.At(server);
        asio::post(other, [&other, fd = AcceptedFd(conn), protocol, peer = std::move(peer_text),
                           &handler, tls]() mutable {
          ServeOn(other, fd.release(), protocol, std::move(peer), handler, tls);
        });
      }
      if (++accepted_this_turn == kAcceptsPerTurn) {
        accepted_this_turn = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    accepted_this_turn = 0;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing waiting: sleep until a connection arrives.
      auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (ec) {
        shared->Fail(shared, Error("accept4: " + ec.message()));
        co_return;
      }
      continue;
    }
    std::error_code ec(err, asio::system_category());
    if (!IsTemporaryAcceptError(ec)) {
      shared->Fail(shared, Error("accept4: " + ec.message()));
      co_return;
    }
    int delay_ms;
    {
      std::lock_guard lock(shared->mu);
      if (shared->retrying) {
        delay_ms = 0;  // another loop waits out the delay, and then accepts what is left
      } else {
        delay_ms = shared->delay_ms == 0 ? 5 : std::min(shared->delay_ms * 2, 1000);
        shared->delay_ms = delay_ms;
        shared->retrying = true;
        shared->delayed = true;
      }
    }
    if (delay_ms == 0) {
      auto [wait_ec] = co_await listener.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (wait_ec) {
        shared->Fail(shared, Error("accept4: " + wait_ec.message()));
        co_return;
      }
      continue;
    }
    Log("http: Accept error: accept4: " + ec.message() + "; retrying in " +
        FormatRetryDelay(delay_ms));
    asio::steady_timer timer(executor, std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(kAsTuple);
    std::lock_guard lock(shared->mu);
    shared->retrying = false;
  }
}

}  // namespace

asio::awaitable<Error> FrontServer::Serve(ListeningSocket listener) {
  auto executor = co_await asio::this_coro::executor;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  int family = local.ss_family;
  asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  // Every shard accepts for itself, through a copy of the listening socket:
  // a connection is registered, read and served by the thread that took it,
  // and no connection passes between shards. The socket, its backlog and
  // its file stay one.
  std::vector<ShardMarker*> markers;
  for (std::size_t i = 0; i < shards_.size(); ++i)
    markers.push_back(&asio::use_service<ShardMarker>(shards_.At(i)));
  auto shared = std::make_shared<AcceptShared>(executor, std::move(markers));
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    int fd = ::fcntl(listener.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      std::error_code ec(errno, asio::system_category());
      shared->Fail(shared, Error("accept4: " + ec.message()));
      break;
    }
    asio::co_spawn(shards_.At(i), AcceptOnShard(shards_, i, shared, fd, protocol, handler_, tls_),
                   LogEscapedFailure{"http: accept task"});
  }
  // Serving lasts as long as this wait: a wait of the event loop itself,
  // which ends with the loop when that ends first, not an event that would
  // keep this frame.
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  shared->wake = &wake;
  while (!shared->failure) {
    auto [ec] = co_await wake.async_wait(kAsTuple);
    (void)ec;
  }
  shared->wake = nullptr;
  co_return *shared->failure;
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
