/*
 * Turns the allocations and frees that the inline hooks pass on into per-stack estimates, and
 * formats them as a profile or as text. SampleAllocation adds a weighted sample to the record of
 * its stack and remembers the block's address; SampleFree looks that address up and takes the same
 * weight off the in-use figures. One mutex guards the records and both lookup tables, and a
 * thread-local flag keeps the sampler from entering itself. The two output functions work on a
 * copy from Snapshot.
 */
#include "debug/heap_sampler.h"

#include <malloc.h>

#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "debug/stack_text.h"
#include "debug/stack_walk.h"

namespace ostrel::debug::heap {
namespace {

constexpr int kMaxDepth = 64;

struct StackRecord {
  std::vector<std::uint64_t> stack;
  double alloc_objects = 0;
  double alloc_bytes = 0;
  double inuse_objects = 0;
  double inuse_bytes = 0;
};

// Holds what one sampled block added, so that its free takes off exactly that. The record is an
// index because a growing vector moves its elements; no record is ever removed, so the index stays
// valid.
struct LiveBlock {
  std::size_t record;
  double objects;
  double bytes;
};

// Set while the sampler itself runs on this thread: its own allocations and
// frees go straight through.
thread_local bool t_in_sampler = false;
thread_local std::uint64_t t_rng = 0;

std::mutex g_mu;
std::vector<StackRecord>* g_records = nullptr;  // made on first use, never freed
std::map<std::vector<std::uint64_t>, std::size_t>* g_record_index = nullptr;
std::unordered_map<std::uintptr_t, LiveBlock>* g_live = nullptr;

// A distance to the next sample: exponentially distributed with mean
// kSampleRate, so that sampling is a Poisson process over allocated bytes.
std::int64_t NextDistance() {
  if (t_rng == 0)
    t_rng = reinterpret_cast<std::uintptr_t>(&t_rng) ^ 0x9E3779B97F4A7C15ull;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  double u = (static_cast<double>(t_rng >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  // With u = 0.5 the distance is 0.693 * 524288, cut to 363408, plus 1; u = 1 gives 1, the
  // smallest.
  return static_cast<std::int64_t>(-std::log(u) * static_cast<double>(kSampleRate)) + 1;
}

// The estimated number of allocations that one sample of `size` bytes
// stands for.
double Weight(std::size_t size) {
  // An allocation of 524288 bytes is hit with probability 1 - 1/e = 0.632, so its sample counts as
  // about 1.58 allocations; one of 1024 bytes counts as about 512.5. Size 0 gives p = 0 and weight
  // 1.
  double p = 1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(kSampleRate));
  return p > 0 ? 1.0 / p : 1.0;
}

}  // namespace

__attribute__((noinline)) void SampleAllocation(void* p, std::size_t size) {
  // Must be read before NextDistance, which seeds t_rng. A thread's count starts at 0, so its
  // first non-empty allocation lands here whatever its size, and recording it would bias the
  // figures.
  bool first = t_rng == 0;
  t_until_sample = NextDistance();
  if (t_in_sampler || first || p == nullptr)
    return;  // the first allocation of a thread only starts its count
  // g_mu is not recursive: without this flag, an allocation made below under the lock could be
  // sampled in turn and deadlock.
  t_in_sampler = true;
  std::vector<std::uint64_t> stack(kMaxDepth);
  // Skips this function and the operator new that called it.
  int n = CurrentStack(stack.data(), kMaxDepth, 2);
  stack.resize(static_cast<std::size_t>(n));
  double w = Weight(size);
  {
    std::lock_guard lock(g_mu);
    if (g_records == nullptr) {
      g_records = new std::vector<StackRecord>;
      g_record_index = new std::map<std::vector<std::uint64_t>, std::size_t>;
      g_live = new std::unordered_map<std::uintptr_t, LiveBlock>;
    }
    auto [it, inserted] = g_record_index->try_emplace(stack, g_records->size());
    if (inserted)
      g_records->push_back(StackRecord{std::move(stack)});
    StackRecord& r = (*g_records)[it->second];
    r.alloc_objects += w;
    r.alloc_bytes += w * static_cast<double>(size);
    r.inuse_objects += w;
    r.inuse_bytes += w * static_cast<double>(size);
    (*g_live)[reinterpret_cast<std::uintptr_t>(p)] =
        LiveBlock{it->second, w, w * static_cast<double>(size)};
    // Raised before the caller gets p, so whoever frees p later finds the slot non-zero.
    g_sampled_filter[FilterSlot(p)].fetch_add(1, std::memory_order_relaxed);
  }
  t_in_sampler = false;
}

__attribute__((noinline)) void SampleFree(void* p) {
  if (t_in_sampler)
    return;
  t_in_sampler = true;
  {
    std::lock_guard lock(g_mu);
    if (g_live != nullptr) {
      // A miss is normal: another address can share the slot of a sampled block.
      auto it = g_live->find(reinterpret_cast<std::uintptr_t>(p));
      if (it != g_live->end()) {
        StackRecord& r = (*g_records)[it->second.record];
        r.inuse_objects -= it->second.objects;
        r.inuse_bytes -= it->second.bytes;
        g_live->erase(it);
        g_sampled_filter[FilterSlot(p)].fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  t_in_sampler = false;
}

namespace {

std::vector<StackRecord> Snapshot() {
  t_in_sampler = true;
  std::vector<StackRecord> copy;
  {
    std::lock_guard lock(g_mu);
    if (g_records != nullptr)
      copy = *g_records;
  }
  t_in_sampler = false;
  return copy;
}

// Adding and subtracting doubles can leave a tiny remainder, even below zero, once a stack's
// blocks are all freed; it is shown as 0.
std::int64_t Round(double v) {
  return v < 0.5 ? 0 : std::llround(v);
}

}  // namespace

Profile HeapProfile(bool allocs) {
  Profile p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.default_sample_type = allocs ? "alloc_space" : "inuse_space";
  p.period_type = {"space", "bytes"};
  p.period = kSampleRate;
  p.time_nanos = NowNanos();
  if (!g_hooks_installed.load(std::memory_order_relaxed))
    p.comments.push_back("allocation sampling is not built into this program");
  for (const StackRecord& r : Snapshot()) {
    Sample s;
    s.stack = r.stack;
    s.values = {Round(r.alloc_objects), Round(r.alloc_bytes), Round(r.inuse_objects),
                Round(r.inuse_bytes)};
    p.samples.push_back(std::move(s));
  }
  return p;
}

std::size_t HeapRecordCount() {
  std::lock_guard lock(g_mu);
  return g_records == nullptr ? 0 : g_records->size();
}

std::string HeapText(bool allocs) {
  (void)allocs;  // both show in-use and cumulative figures
  std::vector<StackRecord> records = Snapshot();
  double totals[4] = {};
  // Sums are taken before rounding, so the header can differ from the lines: 1.4 and 1.4 print as
  // 1 and 1 but total 3.
  for (const StackRecord& r : records) {
    totals[0] += r.inuse_objects;
    totals[1] += r.inuse_bytes;
    totals[2] += r.alloc_objects;
    totals[3] += r.alloc_bytes;
  }
  auto figures = [](double io, double ib, double ao, double ab) {
    return std::to_string(Round(io)) + ": " + std::to_string(Round(ib)) + " [" +
           std::to_string(Round(ao)) + ": " + std::to_string(Round(ab)) + "]";
  };
  std::string out = "heap profile: " + figures(totals[0], totals[1], totals[2], totals[3]) +
                    " @ heap_v2/" + std::to_string(kSampleRate) + "\n";
  for (const StackRecord& r : records) {
    out += figures(r.inuse_objects, r.inuse_bytes, r.alloc_objects, r.alloc_bytes);
    AppendAddresses(out, r.stack);
    AppendSymbolizedStack(out, r.stack);
    out += '\n';
  }
  if (!g_hooks_installed.load(std::memory_order_relaxed))
    out += "# allocation sampling is not built into this program\n";
  return out;
}

void ReleaseFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace ostrel::debug::heap
