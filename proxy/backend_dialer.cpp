#include "proxy/backend_dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "net/draining_read.h"
#include "net/event.h"
#include "net/listener.h"
#include "net/post_gate.h"
#include "proxy/local_ports.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTimeoutText = "i/o timeout";

// A resolved address to connect to, with its text form for errors.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  std::string text;  // "1.2.3.4:80", "[::1]:80", or the socket path

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::string FormatIpPort(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  std::string out;
  if (sa->sa_family == AF_INET6) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += serv;
  return out;
}

Error DialError(std::string_view network, std::string_view address, std::string_view cause) {
  std::string text = "dial ";
  text += network;
  if (!address.empty()) {
    text += ' ';
    text += address;
  }
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

std::string SysCause(std::string_view op, int err) {
  std::string out(op);
  out += ": ";
  out += std::strerror(err);
  return out;
}

// Whether new TCP sockets already get `count` keep-alive probes (Linux's
// default is 9); read once, as every dial would otherwise pay a system call
// to set the same value.
bool SystemKeepAliveCountIs(int count) {
  static const int system_count = [] {
    int n = -1;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_probes", "re")) {
      if (std::fscanf(f, "%d", &n) != 1)
        n = -1;
      std::fclose(f);
    }
    return n;
  }();
  return system_count == count;
}

void SetTcpOptions(BackendSocket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  int idle = BackendDialer::kKeepAliveIdleSeconds;
  int interval = BackendDialer::kKeepAliveIntervalSeconds;
  int count = BackendDialer::kKeepAliveCount;
  // Failures are ignored: the connection works without these options.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Each read then tells whether bytes are left: the answer's read after a
  // request and the idle watch after an answer wait for the socket's event
  // instead of first trying a receive that finds nothing
  // (net/draining_read.h).
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  if (!SystemKeepAliveCountIs(count))
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One connection attempt. The time-out handler and an abandoning racer reach
// the socket through this object, which outlives both.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  BackendSocket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  bool abandoned = false;

  void Abandon() {
    abandoned = true;
    asio::error_code ignored;
    socket.cancel(ignored);
  }
};

// Connects `fd` to `addr` without waiting: 0 when connected, EINPROGRESS
// when under way, or the failure.
int StartConnect(const Address& addr, int fd) {
  int err = 0;
  if (::connect(fd, addr.sa(), addr.length) != 0)
    err = errno;
  if (err == EINPROGRESS && addr.family != AF_UNIX) {
    // Over loopback, and to a nearby host whose answer came while the call
    // returned, the handshake is already done: asking again (0 or EISCONN
    // once connected, EALREADY while under way, else the failure) spares
    // the wait for writability and its timer.
    err = ::connect(fd, addr.sa(), addr.length) == 0 ? 0 : errno;
    if (err == EISCONN)
      err = 0;
    else if (err == EALREADY)
      err = EINPROGRESS;
  }
  if (err == EINPROGRESS || err == EAGAIN || err == EINTR)
    return EINPROGRESS;
  return err;
}

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51  // Linux 6.3 and later
#endif

// Starts connecting the TCP socket `fd` with its local port from a window
// of the range (LocalPortWindows), a few windows at most before the kernel
// looks in all of the range: the result of StartConnect.
int ConnectInWindows(const Address& addr, int fd) {
  LocalPortWindows& windows = LocalPortWindows::ForProcess();
  constexpr int kWindowsTried = 4;
  for (int i = 0; i < kWindowsTried; ++i) {
    std::uint32_t window = windows.NextWindow();
    if (::setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &window, sizeof window) != 0) {
      if (errno == ENOPROTOOPT || errno == EINVAL)
        windows.Unsupported();
      return StartConnect(addr, fd);
    }
    int err = StartConnect(addr, fd);
    if (err != EADDRNOTAVAIL)
      return err;
  }
  std::uint32_t whole_range = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &whole_range, sizeof whole_range);
  return StartConnect(addr, fd);
}

// Opens a non-blocking socket for `addr` and connects it without waiting.
// Returns 0 when connected, EINPROGRESS when the connection is under way
// (`fd` holds the socket in both cases), or the error of the call named in
// `op`, with nothing left open. A Unix-domain socket usually connects at
// once; a full backlog (EAGAIN) is waited for like a TCP handshake.
int ConnectNow(const Address& addr, int& fd, const char*& op) {
  op = "socket";
  fd = ::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                addr.family == AF_UNIX ? 0 : IPPROTO_TCP);
  if (fd < 0)
    return errno;
  op = "connect";
  int err = addr.family != AF_UNIX && LocalPortWindows::ForProcess().Serves(addr.sa())
                ? ConnectInWindows(addr, fd)
                : StartConnect(addr, fd);
  if (err == 0 || err == EINPROGRESS)
    return err;
  ::close(fd);
  fd = -1;
  return err;
}

// Wraps a connected (or connecting) descriptor in a socket on `ex`.
Result<void> AssignSocket(BackendSocket& socket, const Address& addr, int fd) {
  asio::generic::stream_protocol protocol(addr.family, addr.family == AF_UNIX ? 0 : IPPROTO_TCP);
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error(SysCause("socket", ec.value()));
  }
  AssumeOwnNonBlocking(socket);
  // Nothing has been read yet: the answer to the first request is awaited
  // without a receive that could only find nothing.
  MarkNothingToRead(socket);
  return Result<void>();
}

// Connects to one address before `deadline`. On success the socket is
// stored in `out`. `current` (optional) lets a racer abandon the attempt.
// Only a connection that does not complete at once costs a timer and a wait
// for the socket to become writable.
asio::awaitable<Result<void>> ConnectOne(const asio::any_io_executor& ex, std::string_view network,
                                         const Address& addr, Clock::time_point deadline,
                                         std::optional<BackendSocket>& out,
                                         std::shared_ptr<Attempt>* current) {
  if (Clock::now() >= deadline)
    co_return DialError(network, addr.text, kTimeoutText);
  int fd = -1;
  const char* op = nullptr;
  int started = ConnectNow(addr, fd, op);
  if (started != 0 && started != EINPROGRESS)
    co_return DialError(network, addr.text, SysCause(op, started));
  auto at = std::make_shared<Attempt>(ex);
  if (Result<void> assigned = AssignSocket(at->socket, addr, fd); !assigned)
    co_return DialError(network, addr.text, assigned.error().text());
  if (started == EINPROGRESS) {
    if (current != nullptr)
      *current = at;
    at->timer.expires_at(deadline);
    at->timer.async_wait([at](const asio::error_code& wait_ec) {
      if (wait_ec)
        return;
      at->timed_out = true;
      asio::error_code ignored;
      at->socket.cancel(ignored);
    });
    auto [wait_ec] = co_await at->socket.async_wait(asio::socket_base::wait_write, kAsTuple);
    at->timer.cancel();
    if (current != nullptr)
      current->reset();
    if (at->abandoned)
      co_return Error("dial abandoned");
    if (at->timed_out)
      co_return DialError(network, addr.text, kTimeoutText);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (wait_ec)
      so_error = wait_ec.value();
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      so_error = errno;
    if (so_error != 0)
      co_return DialError(network, addr.text, SysCause("connect", so_error));
  }
  if (addr.family != AF_UNIX)
    SetTcpOptions(at->socket);
  out.emplace(std::move(at->socket));
  co_return Result<void>();
}

// Tries `addrs` one after another. Returns the error of the first address
// when all fail.
asio::awaitable<Result<void>> ConnectSerial(const asio::any_io_executor& ex,
                                            std::string_view network,
                                            const std::vector<const Address*>& addrs,
                                            Clock::time_point deadline,
                                            std::optional<BackendSocket>& out,
                                            std::shared_ptr<Attempt>* current, const bool* stop) {
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (stop != nullptr && *stop)
      break;
    // Each attempt gets the remaining time shared among the addresses left,
    // but at least 2 seconds, or all of it when less than that remains.
    Clock::time_point attempt_deadline = deadline;
    auto remaining = deadline - Clock::now();
    auto share = remaining / static_cast<int>(addrs.size() - i);
    constexpr auto kMinShare = std::chrono::seconds(2);
    if (remaining > kMinShare) {
      attempt_deadline = Clock::now() + std::max<Clock::duration>(share, kMinShare);
    }
    Result<void> r = co_await ConnectOne(ex, network, *addrs[i], attempt_deadline, out, current);
    if (r)
      co_return r;
    if (!first_error)
      first_error = r.error();
  }
  co_return first_error ? *first_error : DialError(network, "", "no addresses to try");
}

// Two lists dialled in parallel, the fallback list after a delay.
struct DualStackRace {
  explicit DualStackRace(const asio::any_io_executor& ex) : fallback_start(ex) {}
  std::vector<Address> addrs;  // the lanes point into this list
  Event wake;                  // a lane has ended
  asio::steady_timer fallback_start;
  std::optional<BackendSocket> winner;
  bool decided = false;
  bool done[2] = {false, false};
  std::optional<Error> error[2];
  std::shared_ptr<Attempt> current[2];
};

asio::awaitable<void> RaceLane(std::shared_ptr<DualStackRace> race, int lane, std::string network,
                               std::vector<const Address*> addrs, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (lane == 1 && !race->done[0])
    co_await race->fallback_start.async_wait(kAsTuple);
  if (race->decided) {
    race->done[lane] = true;
    co_return;
  }
  std::optional<BackendSocket> socket;
  Result<void> r = co_await ConnectSerial(ex, network, addrs, deadline, socket,
                                          &race->current[lane], &race->decided);
  race->done[lane] = true;
  if (r) {
    if (race->decided) {
      asio::error_code ignored;
      socket->close(ignored);
    } else {
      race->decided = true;
      race->winner = std::move(socket);
      if (std::shared_ptr<Attempt> other = race->current[1 - lane])
        other->Abandon();
      race->fallback_start.cancel();
    }
  } else {
    race->error[lane] = r.error();
    if (lane == 0)
      race->fallback_start.cancel();  // start the fallback now
  }
  race->wake.Set();
}

// Resolution of a host name on a helper thread, so that a slow resolver
// holds up neither the shard nor other dials. The result is posted back to
// the dialling executor; a dial that ran out of time has left by then.
struct Lookup {
  std::string host;
  BackendDialer::Resolver resolver;
  std::optional<Result<std::vector<sockaddr_storage>>> result;
  // Touched only on the dialling executor.
  bool done = false;
  asio::steady_timer* waiter = nullptr;
};

// An IP literal (IPv6 possibly with a zone) needs no resolver.
bool ParseIpLiteral(const std::string& host, int family, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
    return false;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(std::move(a));
    break;
  }
  freeaddrinfo(list);
  return !out.empty();
}

Result<int> LookupPort(const std::string& port) {
  if (std::optional<std::int64_t> n = ParseDecimalInt64(port)) {
    if (*n > 65535)
      return Error("address " + port + ": invalid port");
    return static_cast<int>(*n);
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (port.empty() || getservbyname_r(port.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Error("lookup tcp/" + port + ": unknown port");
  }
  return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// The address of a socket path; a leading '@' names the abstract namespace.
Result<Address> UnixAddress(const std::string& path) {
  Address addr;
  addr.family = AF_UNIX;
  addr.text = path;
  auto* sun = reinterpret_cast<sockaddr_un*>(&addr.storage);
  sun->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun->sun_path)
    return DialError("unix", path, SysCause("connect", EINVAL));
  std::memcpy(sun->sun_path, path.data(), path.size());
  addr.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    // Abstract socket namespace: a leading NUL and no terminator.
    sun->sun_path[0] = '\0';
    addr.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return addr;
}

asio::awaitable<Result<BackendSocket>> DialUnix(const asio::any_io_executor& ex,
                                                const std::string& path,
                                                Clock::time_point deadline) {
  Result<Address> addr = UnixAddress(path);
  if (!addr)
    co_return addr.error();
  std::optional<BackendSocket> socket;
  Result<void> r = co_await ConnectOne(ex, "unix", *addr, deadline, socket, nullptr);
  if (!r)
    co_return r.error();
  co_return std::move(*socket);
}

asio::awaitable<Result<BackendSocket>> DialTcp(const asio::any_io_executor& ex,
                                               const std::string& network,
                                               const std::string& address,
                                               Clock::time_point deadline,
                                               const BackendDialer::Resolver& resolver) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp)
    co_return DialError(network, "", hp.error().text());
  Result<int> port = LookupPort(hp->port);
  if (!port)
    co_return DialError(network, "", port.error().text());
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  std::string host = hp->host;
  if (host.empty())
    host = family == AF_INET6 ? "::1" : "127.0.0.1";

  std::vector<Address> addrs;
  if (!ParseIpLiteral(host, family, addrs)) {
    auto lk = std::make_shared<Lookup>();
    lk->host = host;
    lk->resolver = resolver;
    // The dial waits for the result, or its deadline, on a timer of its
    // own, which keeps the event loop running meanwhile.
    std::shared_ptr<PostGate::State> gate = PostGate::Of(asio::query(ex, asio::execution::context));
    std::thread([lk, gate, ex]() {
      Result<std::vector<sockaddr_storage>> r = lk->resolver(lk->host);
      gate->Post(ex, [lk, r = std::move(r)]() mutable {
        lk->result.emplace(std::move(r));
        lk->done = true;
        if (lk->waiter != nullptr)
          lk->waiter->cancel();
      });
    }).detach();
    asio::steady_timer timer(ex, deadline);
    lk->waiter = &timer;
    while (!lk->done) {
      auto [ec] = co_await timer.async_wait(kAsTuple);
      if (!ec)
        break;  // out of time
    }
    lk->waiter = nullptr;
    if (!lk->done) {
      co_return DialError(network, "", "lookup " + host + ": " + std::string(kTimeoutText));
    }
    if (!*lk->result) {
      co_return DialError(network, "", "lookup " + host + ": " + lk->result->error().text());
    }
    for (const sockaddr_storage& ss : lk->result->value()) {
      if (family != AF_UNSPEC && ss.ss_family != family)
        continue;
      if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
        continue;
      Address a;
      a.storage = ss;
      a.family = ss.ss_family;
      a.length = a.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      addrs.push_back(std::move(a));
    }
    if (addrs.empty()) {
      co_return DialError(network, "", "lookup " + host + ": no suitable address found");
    }
  }
  for (Address& a : addrs) {
    if (a.family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port =
          htons(static_cast<std::uint16_t>(*port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port =
          htons(static_cast<std::uint16_t>(*port));
    }
    a.text = FormatIpPort(a.sa(), a.length);
  }

  std::vector<const Address*> primary;
  std::vector<const Address*> fallback;
  for (const Address& a : addrs) {
    (a.family == addrs.front().family ? primary : fallback).push_back(&a);
  }
  if (fallback.empty()) {
    std::optional<BackendSocket> socket;
    Result<void> r =
        co_await ConnectSerial(ex, network, primary, deadline, socket, nullptr, nullptr);
    if (!r)
      co_return r.error();
    co_return std::move(*socket);
  }

  auto race = std::make_shared<DualStackRace>(ex);
  race->fallback_start.expires_after(BackendDialer::kFallbackDelay);
  race->addrs = std::move(addrs);
  primary.clear();
  fallback.clear();
  for (const Address& a : race->addrs) {
    (a.family == race->addrs.front().family ? primary : fallback).push_back(&a);
  }
  asio::co_spawn(ex, RaceLane(race, 0, network, primary, deadline),
                 LogEscapedFailure{"http: backend dial task"});
  asio::co_spawn(ex, RaceLane(race, 1, network, fallback, deadline),
                 LogEscapedFailure{"http: backend dial task"});
  while (!race->decided && !(race->done[0] && race->done[1])) {
    co_await race->wake.Wait();
  }
  if (race->decided)
    co_return std::move(*race->winner);
  co_return race->error[0] ? *race->error[0] : *race->error[1];
}

}  // namespace

Result<std::vector<sockaddr_storage>> BackendDialer::SystemResolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0)
    return Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
      continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<Result<BackendSocket>> BackendDialer::DialAtOnce(
    const BackendEndpoint& endpoint, const asio::any_io_executor& ex) const {
  if (endpoint.network != "unix")
    return std::nullopt;
  Result<Address> addr = UnixAddress(endpoint.address);
  if (!addr)
    return Result<BackendSocket>(addr.error());
  int fd = -1;
  const char* op = nullptr;
  int started = ConnectNow(*addr, fd, op);
  if (started == EINPROGRESS) {
    ::close(fd);  // nothing connected yet: Dial tries again and waits
    return std::nullopt;
  }
  if (started != 0)
    return Result<BackendSocket>(DialError("unix", addr->text, SysCause(op, started)));
  BackendSocket socket(ex);
  if (Result<void> assigned = AssignSocket(socket, *addr, fd); !assigned)
    return Result<BackendSocket>(DialError("unix", addr->text, assigned.error().text()));
  return Result<BackendSocket>(std::move(socket));
}

asio::awaitable<Result<BackendSocket>> BackendDialer::Dial(const BackendEndpoint& endpoint) const {
  auto ex = co_await asio::this_coro::executor;
  Clock::time_point deadline = Clock::now() + kConnectTimeout;
  if (endpoint.network == "unix")
    co_return co_await DialUnix(ex, endpoint.address, deadline);
  if (endpoint.network == "tcp" || endpoint.network == "tcp4" || endpoint.network == "tcp6") {
    co_return co_await DialTcp(ex, endpoint.network, endpoint.address, deadline, resolver_);
  }
  co_return DialError(endpoint.network, "", "unknown network " + endpoint.network);
}

}  // namespace ostrel
