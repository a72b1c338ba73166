// The heap sampler with the program's allocation hooks linked in.
#include "debug/heap_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "debug/profile.h"

namespace ostrel::debug::heap {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kBlocks = 1024;  // 64 MiB

// Kept out of line so that its name stays a frame of its own in the sampled stacks, which is what
// BytesOf searches for. The caller owns the blocks, so they stay in use after the return and until
// the vector is cleared.
__attribute__((noinline)) void AllocateOnPurpose(std::vector<std::unique_ptr<char[]>>& keep) {
  for (std::size_t i = 0; i < kBlocks; ++i) {
    keep.emplace_back(new char[kBlock]);
    keep.back()[0] = 1;
  }
}

// In-use and cumulative bytes of the records whose stack names `function`.
std::pair<double, double> BytesOf(const std::string& text, const std::string& function) {
  // Records: "inuse_objs: inuse_bytes [alloc_objs: alloc_bytes] @ ..." then
  // "#\t..." frame lines, then an empty line.
  double inuse = 0;
  double alloc = 0;
  // Skips the heading line. Without a newline, npos + 1 wraps to 0 and the scan starts at the
  // beginning.
  std::size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string::npos)
      end = text.size();
    std::string record = text.substr(pos, end - pos);
    long long io, ib, ao, ab;
    // One function can be in several records with different stacks, so matches are added up. A
    // piece that names the function but lacks the four leading numbers is passed over.
    if (record.find(function) != std::string::npos &&
        std::sscanf(record.c_str(), "%lld: %lld [%lld: %lld]", &io, &ib, &ao, &ab) == 4) {
      inuse += static_cast<double>(ib);
      alloc += static_cast<double>(ab);
    }
    pos = end + 2;
  }
  return {inuse, alloc};
}

TEST(HeapSampler, NamesAllocationSitesAndTracksFrees) {
  ASSERT_TRUE(g_hooks_installed.load());
  std::vector<std::unique_ptr<char[]>> keep;
  AllocateOnPurpose(keep);
  std::string text = HeapText(false);
  ASSERT_EQ(text.rfind("heap profile: ", 0), 0u) << text.substr(0, 200);
  auto [inuse, alloc] = BytesOf(text, "AllocateOnPurpose");
  const double total = static_cast<double>(kBlock * kBlocks);
  // The estimate of 64 MiB from about 128 samples is within a factor of 2.
  EXPECT_GT(inuse, total / 2) << text;
  EXPECT_LT(inuse, total * 2);
  EXPECT_NE(text.find("heap_sampler_test.cpp"), std::string::npos);

  // Freeing must lower the in-use bytes and leave the cumulative ones exactly as they were. The
  // limit of total / 100 is about 671,000 bytes out of 67,108,864.
  keep.clear();
  auto [inuse_after, alloc_after] = BytesOf(HeapText(false), "AllocateOnPurpose");
  EXPECT_LT(inuse_after, total / 100);
  EXPECT_EQ(alloc_after, alloc);

  Profile p = HeapProfile(true);
  EXPECT_EQ(p.default_sample_type, "alloc_space");
  EXPECT_EQ(p.period, kSampleRate);
  EXPECT_FALSE(p.samples.empty());
}

TEST(HeapSampler, ThreadsAllocateAndFreeWhileProfilesAreTaken) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop] {
      std::vector<std::unique_ptr<char[]>> blocks;
      // Each thread holds at most 64 blocks between rounds: the 65th makes it drop the 32 oldest
      // and go on with 33. Frees thus mix with allocations while the main thread takes profiles.
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        blocks.emplace_back(new char[4096 + i % 100]);
        if (blocks.size() > 64)
          blocks.erase(blocks.begin(), blocks.begin() + 32);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Profile p = HeapProfile(false);
    for (const Sample& s : p.samples)
      EXPECT_GE(s.values[3], 0);
  }
  // Ends the loops early. The flag is captured by reference, so the threads must be joined before
  // it goes out of scope.
  stop = true;
  for (std::thread& t : threads)
    t.join();
}

}  // namespace
}  // namespace ostrel::debug::heap
