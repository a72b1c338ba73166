// Two shards share one transport (or two transports one idle budget): many
// requests against one backend, with idle connections moving between shards,
// waiters served across them, idle connections given up across them, and
// idle connections the backend resets in their slots.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "proxy/backend_transport.h"
#include "tests/support/process.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/shard.h"
#include "tests/support/transport_helpers.h"

namespace ostrel {
namespace {

using namespace testing;

std::string ReadRequestHead(Peer& peer) {
  return peer.ReadHead();
}

// Six workers on each of two shards send requests through `transports`
// (worker w uses transport w % size), each to the key `key_of(i)` for its
// i-th request. Every request must succeed, and every descriptor must be
// closed once the transports are gone. Returns the idle connections left,
// over all transports, before they are destroyed.
std::size_t RunManyRequests(std::vector<std::shared_ptr<BackendTransport>> transports,
                            const std::function<std::string(int)>& key_of, std::atomic<int>& ok) {
  constexpr int kWorkersPerShard = 6;
  constexpr int kRequestsPerWorker = 40;
  std::atomic<int> failed{0};
  std::size_t idle = 0;
  {
    Shard shards[2];
    auto run_shard = [&](int s) {
      return asio::co_spawn(
          shards[s].context(),
          [&, s]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::future<void>> workers;
            for (int w = 0; w < kWorkersPerShard; ++w) {
              workers.push_back(asio::co_spawn(
                  ex,
                  [&, s, w]() -> asio::awaitable<void> {
                    BackendTransport& transport = *transports[w % transports.size()];
                    for (int i = 0; i < kRequestsPerWorker; ++i) {
                      std::string path = "/s" + std::to_string(s) + "/w" + std::to_string(w) + "/" +
                                         std::to_string(i);
                      OutboundRequest req = Get(key_of(i), path);
                      Outcome o = co_await SendAndRead(transport, req);
                      if (o.error.empty() && o.body == path) {
                        ++ok;
                      } else {
                        ++failed;
                        ADD_FAILURE() << path << ": " << o.error << " body " << o.body;
                      }
                    }
                  },
                  asio::use_future));
            }
            for (auto& f : workers) {
              while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                asio::steady_timer t(ex, std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
              }
            }
          },
          asio::use_future);
    };
    auto a = run_shard(0);
    auto b = run_shard(1);
    a.get();
    b.get();
    for (const auto& t : transports)
      idle += t->IdleCount();
    for (Shard& s : shards)
      s.Stop();
    transports.clear();
  }
  EXPECT_EQ(ok.load(), 2 * kWorkersPerShard * kRequestsPerWorker);
  EXPECT_EQ(failed.load(), 0);
  return idle;
}

// Answers with the request path as body; every fifth answer ends the
// connection, so connections come and go: announced by "Connection: close",
// or (`reset`) unannounced, by a reset a moment after the answer, so that
// the connection dies while it is idle, taken by a request of either shard
// or not yet.
void AnswerPaths(Peer& peer, bool reset) {
  for (int n = 1;; ++n) {
    std::string head = ReadRequestHead(peer);
    if (head.empty())
      return;
    std::size_t sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    bool close = n % 5 == 0;
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n" +
               (close && !reset ? "Connection: close\r\n" : "") + "\r\n" + path);
    if (close && reset) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      linger abortive{1, 0};
      ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      peer.Close();
    }
    if (close)
      return;
  }
}

void AnswerWithThePath(Peer& peer, int) {
  AnswerPaths(peer, false);
}

// A request that finds its idle connection reset, whichever shard returned
// it, is sent again on another: every request still gets its own answer.
TEST(TransportConcurrencyTest, IdleConnectionsResetInTheirSlotsAreRetried) {
  ScriptedBackend backend([](Peer& peer, int) { AnswerPaths(peer, true); });
  int fds_before = CountOpenFds();
  std::atomic<int> ok{0};
  std::vector<std::shared_ptr<BackendTransport>> transports;
  transports.push_back(
      std::make_shared<BackendTransport>(std::make_shared<BackendDialer>(), backend.endpoint()));
  RunManyRequests(
      std::move(transports), [](int) { return "h"; }, ok);
  backend.WaitIdle();
  EXPECT_EQ(CountOpenFds(), fds_before + 0) << "descriptors left open";
}

TEST(TransportConcurrencyTest, TwoShardsShareOneTransport) {
  ScriptedBackend backend(AnswerWithThePath);
  int fds_before = CountOpenFds();
  std::atomic<int> ok{0};
  // Held by the vector alone, which RunManyRequests empties after its shards
  // have stopped.
  std::vector<std::shared_ptr<BackendTransport>> transports;
  transports.push_back(
      std::make_shared<BackendTransport>(std::make_shared<BackendDialer>(), backend.endpoint()));
  std::size_t idle = RunManyRequests(
      std::move(transports), [](int i) { return i % 3 == 0 ? "other" : "h"; }, ok);
  EXPECT_LE(idle, 4u);  // two keys, at most two each
  // Connections were reused (every fifth answer closes one, and only two
  // stay idle per key, so many are dialled anyway).
  EXPECT_LT(backend.accepted(), ok.load() * 3 / 4);
  backend.WaitIdle();
  EXPECT_EQ(CountOpenFds(), fds_before + 0) << "descriptors left open";
}

// Two transports with one small idle budget, over more keys than it holds:
// connections of either shard are given up from the other's returns.
TEST(TransportConcurrencyTest, TwoTransportsShareOneIdleBudget) {
  ScriptedBackend backend(AnswerWithThePath);
  int fds_before = CountOpenFds();
  std::atomic<int> ok{0};
  auto budget = std::make_shared<IdleConnectionBudget>(3);
  auto dialer = std::make_shared<BackendDialer>();
  std::vector<std::shared_ptr<BackendTransport>> transports;
  for (int i = 0; i < 2; ++i)
    transports.push_back(std::make_shared<BackendTransport>(dialer, backend.endpoint(), budget));
  std::size_t idle = RunManyRequests(
      std::move(transports), [](int i) { return "k" + std::to_string(i % 6); }, ok);
  EXPECT_LE(idle, 3u);
  EXPECT_EQ(budget->count(), 0u);
  backend.WaitIdle();
  EXPECT_EQ(CountOpenFds(), fds_before + 0) << "descriptors left open";
}

}  // namespace
}  // namespace ostrel
