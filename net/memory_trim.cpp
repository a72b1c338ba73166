#include "net/memory_trim.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <atomic>

namespace ostrel {
namespace {

// Less than this freed since the last trim is left to the allocator.
constexpr std::size_t kTrimAfter = 1 << 20;

// Process-wide: memory may be freed on one shard and trimmed on another.
std::atomic<std::size_t> freed_since_trim{0};
std::atomic<bool> trim_queued{false};

}  // namespace

void FixAllocatorThresholds() {
  constexpr int kThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void NoteLargeFree(const asio::any_io_executor& executor, std::size_t bytes) {
  if (freed_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter)
    return;
  if (trim_queued.exchange(true, std::memory_order_acq_rel))
    return;
  // Queued behind the work at hand, so that the rest of a burst of large
  // frees is done before the trim runs. Frees noted while it runs queue
  // the next one.
  asio::post(executor, [] {
    freed_since_trim.store(0, std::memory_order_relaxed);
    trim_queued.store(false, std::memory_order_release);
    ::malloc_trim(0);
  });
}

}  // namespace ostrel
