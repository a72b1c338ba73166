// Returning memory to the system after a peak. The C library's allocator
// keeps memory it got for an unusually large request or answer after it is
// freed; code that frees such memory reports it here, and once the work
// queued on the thread is done the allocator is asked to give free pages
// back. One trim serves a whole burst of such frees.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>

namespace ostrel {

// Reports `bytes` of memory freed by the task running on `executor`.
void NoteLargeFree(const asio::any_io_executor& executor, std::size_t bytes);

// Fixes the C library's thresholds for giving memory back, once at
// start-up. By default they rise after each large block is freed, up to
// tens of megabytes, and the free space at the end of a thread's heap is
// never returned below that (a trim does not shrink those heaps): blocks of
// 1 MiB and more are mapped on their own and unmapped when freed, and a
// heap's free end above 1 MiB goes back at once.
void FixAllocatorThresholds();

}  // namespace ostrel
