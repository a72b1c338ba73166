/*
 * Dials loopback backends from a shard's event loop and checks which address family wins, how long
 * the dial takes, what its errors say and which options and local port the socket gets. Most cases
 * hand the dialer a resolver of their own, which fixes the order of the addresses or makes the
 * lookup fail or stall. A lookup runs on a thread apart from the loop and can go on after its dial
 * has given up, so tests with a stalled one wait for it before the variables it refers to go away.
 * The port windows are first checked on made-up ranges, then through real dials.
 */
#include "proxy/backend_dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "proxy/local_ports.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/shard.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The port stays 0: the resolvers below return these addresses as they are, and the dialer takes
// the port from the endpoint's "host:port".
sockaddr_storage Loopback(int family) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order and needs htonl; in6addr_loopback is already in
    // network order.
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
  }
  return ss;
}

// A listener on [::1]:port whose accept queue is full: attempts hang.
class V6Blackhole {
 public:
  // Takes the port the IPv4 backend listens on, since a dial uses one port number for both
  // families.
  explicit V6Blackhole(int port) {
    listen_fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_storage ss = Loopback(AF_INET6);
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
    // With a backlog of 0 Linux still queues one finished connection, and nothing here accepts it.
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6)) == 0 &&
          ::listen(listen_fd_, 0) == 0;
    // This blocking connect returns once its handshake is done, so the only place in the queue is
    // taken before the constructor ends and later attempts get no answer.
    filler_fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    ok_ = ok_ && ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6)) == 0;
  }
  ~V6Blackhole() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  bool ok() const { return ok_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  bool ok_ = false;
};

// Dials and reports "ok v4", "ok v6" or the error.
std::string DialOnce(Shard& shard, const BackendDialer& dialer, const BackendEndpoint& endpoint) {
  return shard.Run([&]() -> asio::awaitable<std::string> {
    Result<BackendSocket> s = co_await dialer.Dial(endpoint);
    if (!s)
      co_return s.error().text();
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ::getpeername(s->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len);
    // The peer's family tells which of the racing attempts won.
    co_return peer.ss_family == AF_INET6 ? "ok v6" : "ok v4";
  });
}

TEST(BackendDialerTest, DualStackRacing) {
  Shard shard;
  ScriptedBackend v4_backend([](Peer& peer, int) { peer.WaitForClose(2000ms); });
  std::string address = v4_backend.endpoint().address;
  // The port is what follows the last colon.
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::string p = std::to_string(port);

  struct Case {
    std::string name;
    std::vector<int> families;  // the resolver's answer, in order
    bool v6_blackhole;
    std::string want;
    // An upper bound of 250 ms lies below the 300 ms head start, so it fails if the second family
    // waited for the timer. The lower bound of 280 ms shows that it did wait, with 20 ms to spare.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const std::vector<Case> cases = {
      {"first family works", {AF_INET, AF_INET6}, false, "ok v4", 0ms, 250ms},
      {"first family refused: the other starts at once",
       {AF_INET6, AF_INET},
       false,
       "ok v4",
       0ms,
       250ms},
      {"first family hangs: the other starts after 300 ms",
       {AF_INET6, AF_INET},
       true,
       "ok v4",
       280ms,
       900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case only. Without it nothing listens on [::1] at this port, which is how the
    // second case gets its refusal.
    std::optional<V6Blackhole> hole;
    if (c.v6_blackhole) {
      hole.emplace(port);
      if (!hole->ok())
        GTEST_SKIP() << "no IPv6 loopback";
    }
    BackendDialer dialer([&](const std::string&) -> Result<std::vector<sockaddr_storage>> {
      std::vector<sockaddr_storage> out;
      for (int f : c.families)
        out.push_back(Loopback(f));
      return out;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DialOnce(shard, dialer, {"tcp", "backend.test:" + p}), c.want);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
}

TEST(BackendDialerTest, ErrorsNameTheAddressTried) {
  Shard shard;
  // A port with no listener on either family.
  std::string p = UnusedLoopbackPort();

  std::atomic<int> slow_lookups_running{0};
  struct Case {
    std::string name;
    BackendDialer::Resolver resolver;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both families fail: the first family's error",
       [](const std::string&) -> Result<std::vector<sockaddr_storage>> {
         // Both attempts are refused, and the error must name [::1], the first in the list,
         // whichever failed last.
         return std::vector<sockaddr_storage>{Loopback(AF_INET6), Loopback(AF_INET)};
       },
       "dial tcp [::1]:" + p + ": connect: Connection refused"},
      {"resolver failure",
       [](const std::string&) -> Result<std::vector<sockaddr_storage>> {
         return Error("Name or service not known");
       },
       "dial tcp: lookup backend.test: Name or service not known"},
      {"resolver too slow",
       [&](const std::string&) -> Result<std::vector<sockaddr_storage>> {
         // Counted before the sleep, so the loop after the cases sees the lookup still running:
         // the dial gives up after about one second, the lookup ends after 1.3.
         ++slow_lookups_running;
         std::this_thread::sleep_for(1300ms);
         --slow_lookups_running;
         return std::vector<sockaddr_storage>{Loopback(AF_INET)};
       },
       "dial tcp: lookup backend.test: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendDialer dialer(c.resolver);
    EXPECT_EQ(DialOnce(shard, dialer, {"tcp", "backend.test:" + p}), c.want);
  }
  // The slow lookup's thread posts to the shard when it ends.
  while (slow_lookups_running.load() > 0)
    std::this_thread::sleep_for(10ms);
  // The count drops before the resolver returns, so the thread may still have its post to make
  // when the loop above ends.
  std::this_thread::sleep_for(20ms);
}

// A lookup can outlive its dial (which gives up after a second) and the
// dial's event loop too: its result then goes nowhere, instead of into a
// loop that is gone (the address sanitizer sees such a post).
TEST(BackendDialerTest, ALookupThatOutlivesItsEventLoopPostsNothing) {
  // Holds the lookup back until the shard is gone, whatever the machine's speed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  BackendDialer dialer([&](const std::string&) -> Result<std::vector<sockaddr_storage>> {
    released.wait();
    returned = true;
    return std::vector<sockaddr_storage>{Loopback(AF_INET)};
  });
  {
    Shard shard;
    EXPECT_EQ(DialOnce(shard, dialer, {"tcp", "backend.test:80"}),
              "dial tcp: lookup backend.test: i/o timeout");
  }
  // Only now, with the shard destroyed, may the resolver return and its thread try to deliver the
  // result.
  release.set_value();
  while (!returned.load())
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the lookup's thread is done with its post by now
}

TEST(BackendDialerTest, TcpConnectionsGetNoDelayAndKeepAlive) {
  Shard shard;
  ScriptedBackend tcp([](Peer& peer, int) { peer.WaitForClose(2000ms); });
  ScriptedBackend unix_socket([](Peer& peer, int) { peer.WaitForClose(2000ms); }, true);
  BackendDialer dialer;
  for (const BackendEndpoint& endpoint : {tcp.endpoint(), unix_socket.endpoint()}) {
    SCOPED_TRACE(endpoint.address);
    std::string got = shard.Run([&]() -> asio::awaitable<std::string> {
      Result<BackendSocket> s = co_await dialer.Dial(endpoint);
      if (!s)
        co_return s.error().text();
      int fd = s->native_handle();
      // Gives "-" where the socket doesn't know the option, as a Unix socket doesn't know the TCP
      // ones.
      auto opt = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        if (::getsockopt(fd, level, name, &v, &len) != 0)
          return std::string("-");
        return std::to_string(v);
      };
      co_return opt(IPPROTO_TCP, TCP_NODELAY) + " " + opt(SOL_SOCKET, SO_KEEPALIVE) + " " +
          opt(IPPROTO_TCP, TCP_KEEPIDLE) + " " + opt(IPPROTO_TCP, TCP_KEEPINTVL) + " " +
          opt(IPPROTO_TCP, TCP_KEEPCNT);
    });
    // Idle time and probe interval are in seconds: a silent peer is given up after 15 + 9 * 15 =
    // 150 seconds. The Unix socket knows SO_KEEPALIVE, and it must stay off there.
    EXPECT_EQ(got, endpoint.network == "tcp" ? "1 1 15 15 9" : "- 0 - - -");
  }
}

TEST(LocalPortWindowsTest, WindowsOfTheRangeInTurn) {
  constexpr int kW = LocalPortWindows::kWindowPorts;
  // Both ends belong to the range, so six ports are left over after the third window; they are
  // never handed out, and the fourth call starts again at 1000.
  LocalPortWindows windows(1000, 1000 + 3 * kW + 5, 2);  // three whole windows
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(windows.NextWindow());
  // A window is packed as its last port in the high 16 bits and its first in the low 16. The
  // unsigned type keeps the shift from overflowing for ports above 32767.
  auto window = [](std::uint32_t first) { return (first + kW - 1) << 16 | first; };
  EXPECT_EQ(got, (std::vector<std::uint32_t>{window(1000), window(1000 + kW), window(1000 + 2 * kW),
                                             window(1000)}));

  sockaddr_storage remote{};
  auto* in = reinterpret_cast<sockaddr_in*>(&remote);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(0x0a000001);  // 10.0.0.1
  sockaddr_storage v4 = Loopback(AF_INET);
  sockaddr_storage v6 = Loopback(AF_INET6);
  auto sa = [](const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); };
  // tcp_tw_reuse: 2 reuses TIME_WAIT ports towards loopback only, 1 towards
  // every peer, 0 never; a range without one whole window serves nothing.
  EXPECT_TRUE(windows.Serves(sa(v4)));
  EXPECT_TRUE(windows.Serves(sa(v6)));
  EXPECT_FALSE(windows.Serves(sa(remote)));
  EXPECT_TRUE(LocalPortWindows(1000, 2000, 1).Serves(sa(remote)));
  EXPECT_FALSE(LocalPortWindows(1000, 2000, 0).Serves(sa(v4)));
  // One port short: 1000 to 1000 + kW - 2 holds kW - 1 ports. The next line has the range's ends
  // the wrong way round, which also serves nothing.
  EXPECT_FALSE(LocalPortWindows(1000, 1000 + kW - 2, 2).Serves(sa(v4)));
  EXPECT_FALSE(LocalPortWindows(2000, 1000, 2).Serves(sa(v4)));
  // Switches the windows off even for loopback, which the same object served above.
  windows.Unsupported();
  EXPECT_FALSE(windows.Serves(sa(v4)));
}

// Dials to a loopback backend take their local ports from windows of the
// range in turn, so a backend dialled again and again spares the kernel a
// search among the ports its earlier connections hold in TIME_WAIT.
TEST(BackendDialerTest, LoopbackDialsTakeTheirLocalPortsFromWindowsInTurn) {
  sockaddr_storage loopback = Loopback(AF_INET);
  if (!LocalPortWindows::ForProcess().Serves(reinterpret_cast<const sockaddr*>(&loopback)))
    GTEST_SKIP() << "tcp_tw_reuse leaves the port to the kernel here";
  Shard shard;
  ScriptedBackend tcp([](Peer& peer, int) { peer.WaitForClose(2000ms); });
  BackendDialer dialer;
  std::vector<int> ports = shard.Run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> local;
    // Keeps each connection open until the last dial, so that no dial can be given the port of an
    // earlier one.
    std::vector<BackendSocket> kept;
    for (int i = 0; i < 4; ++i) {
      Result<BackendSocket> s = co_await dialer.Dial(tcp.endpoint());
      // A failed dial ends the list early, and the size check after the run reports it; gtest's
      // ASSERT macros use a plain return, which a coroutine can't have.
      if (!s)
        co_return local;
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      ::getsockname(s->native_handle(), reinterpret_cast<sockaddr*>(&addr), &len);
      local.push_back(ntohs(addr.sin_port));
      kept.push_back(std::move(*s));
    }
    co_return local;
  });
  ASSERT_EQ(ports.size(), 4u);
  constexpr int kW = LocalPortWindows::kWindowPorts;
  for (std::size_t i = 1; i < ports.size(); ++i) {
    // A port of the next window, or of one a little further when the
    // kernel found none free in those between; or the range began again.
    int step = ports[i] - ports[i - 1];
    // Neighbouring windows give a step between 1 (last port to first) and 2 * kW - 1 (first port
    // to last). The limit of 6 * kW therefore allows four windows to be passed over, and a
    // repeated port, a step of 0, fails.
    EXPECT_TRUE((step > 0 && step < 6 * kW) || step < -1000)
        << ports[i - 1] << " then " << ports[i];
  }
}

}  // namespace
}  // namespace ostrel
