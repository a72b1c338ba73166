// Per-thread recycling of fixed 4096-byte I/O buffers, so that idle
// connections hold none and busy ones do not allocate per request.
#pragma once

#include <cstddef>

namespace ostrel {

inline constexpr std::size_t kIoBufferSize = 4096;

class BufferPool {
 public:
  // A 4096-byte block owned by the caller until Release.
  static char* Acquire();
  static void Release(char* block);
};

}  // namespace ostrel
