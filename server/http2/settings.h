// The values the server announces on every HTTP/2 connection.
#pragma once

#include <cstdint>

namespace ostrel {

// The values announced in the server's SETTINGS frame, in this order.
struct Http2Settings {
  static constexpr std::uint32_t kMaxFrameSize = 1048576;
  static constexpr std::uint32_t kMaxConcurrentStreams = 250;
  static constexpr std::uint32_t kMaxHeaderListSize = 1048576 + 320;
  static constexpr std::uint32_t kHeaderTableSize = 4096;
  static constexpr std::uint32_t kInitialWindowSize = 1048576;
};

}  // namespace ostrel
