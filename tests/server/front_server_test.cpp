#include "server/front_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"

namespace ostrel {
namespace {

TEST(ShardCountFor, OnePerCoreWhileDescriptorsAllow) {
  struct Case {
    unsigned cores;
    std::uint64_t open_files;
    unsigned want;
  };
  for (const Case& c : {
           Case{2, 1024, 2},
           Case{15, 1u << 20, 15},
           Case{15, 40, 2},  // most descriptors stay for connections
           Case{15, 15, 1},  // never none
           Case{1, 0, 1},
           Case{64, UINT64_MAX, 64},
       }) {
    EXPECT_EQ(ShardCountFor(c.cores, c.open_files), c.want) << c.cores << " " << c.open_files;
  }
}

// The shards accept for themselves; a burst of connections that one of them
// drains is spread so that no shard serves more than two connections
// beyond another.
TEST(FrontServer, ShardsShareABurstOfConnections) {
  std::mutex mu;
  std::map<std::thread::id, int> served_by;
  testing::FuncHandler handler([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      ++served_by[std::this_thread::get_id()];
    }
    co_await w.WriteBody("ok");
  });
  constexpr int kShards = 3;
  constexpr int kClients = 30;
  testing::TestServer server(handler, kShards);
  std::vector<std::unique_ptr<testing::Peer>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<testing::Peer>(server.port()));
  for (auto& c : clients) {
    c->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c->ReadHead().find("200 OK"), std::string::npos);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(served_by.size(), static_cast<std::size_t>(kShards));
  int least = kClients;
  int most = 0;
  for (const auto& [thread, n] : served_by) {
    least = std::min(least, n);
    most = std::max(most, n);
  }
  EXPECT_LE(most - least, 2) << most << " against " << least;
}

}  // namespace
}  // namespace ostrel
