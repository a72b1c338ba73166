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

}  // namespace ostrel
