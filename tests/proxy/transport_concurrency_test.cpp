// Two shards share one transport: many requests against one backend, with
// idle connections moving between shards and waiters served across them.
// Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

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

TEST(TransportConcurrencyTest, TwoShardsShareOneTransport) {
  constexpr int kWorkersPerShard = 6;
  constexpr int kRequestsPerWorker = 40;
  // Answers with the request path as body; every fifth answer on a
  // connection asks to close it, so connections come and go.
  ScriptedBackend backend([](Peer& peer, int) {
    for (int n = 1;; ++n) {
      std::string head = ReadRequestHead(peer);
      if (head.empty())
        return;
      std::size_t sp = head.find(' ');
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      bool close = n % 5 == 0;
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n" +
                 (close ? "Connection: close\r\n" : "") + "\r\n" + path);
      if (close)
        return;
    }
  });

  int fds_before = CountOpenFds();
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  {
    Shard shards[2];
    auto transport =
        std::make_shared<BackendTransport>(std::make_shared<BackendDialer>(), backend.endpoint());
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
                    for (int i = 0; i < kRequestsPerWorker; ++i) {
                      std::string path = "/s" + std::to_string(s) + "/w" + std::to_string(w) + "/" +
                                         std::to_string(i);
                      OutboundRequest req = Get(i % 3 == 0 ? "other" : "h", path);
                      Outcome o = co_await SendAndRead(*transport, req);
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
    EXPECT_LE(transport->IdleCount(), 4u);  // two keys, at most two each
    for (Shard& s : shards)
      s.Stop();
    transport.reset();
  }
  EXPECT_EQ(ok.load(), 2 * kWorkersPerShard * kRequestsPerWorker);
  EXPECT_EQ(failed.load(), 0);
  // Connections were reused (every fifth answer closes one, and only two
  // stay idle per key, so many are dialled anyway).
  EXPECT_LT(backend.accepted(), ok.load() * 3 / 4);
  backend.WaitIdle();
  EXPECT_EQ(CountOpenFds(), fds_before + 0) << "descriptors left open";
}

}  // namespace
}  // namespace ostrel
