#include "server/memory_trim.h"

#include <malloc.h>

#include <asio/post.hpp>

namespace ostrel {
namespace {

// Less than this freed since the last trim is left to the allocator.
constexpr std::size_t kTrimAfter = 1 << 20;

thread_local std::size_t freed_since_trim = 0;
thread_local bool trim_queued = false;

}  // namespace

void NoteLargeFree(const asio::any_io_executor& executor, std::size_t bytes) {
  freed_since_trim += bytes;
  if (trim_queued || freed_since_trim < kTrimAfter)
    return;
  trim_queued = true;
  // Queued behind the work at hand, so that the rest of a burst of large
  // frees is done before the trim runs.
  asio::post(executor, [] {
    trim_queued = false;
    freed_since_trim = 0;
    ::malloc_trim(0);
  });
}

}  // namespace ostrel
