#include "server/front_server.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace ostrel
