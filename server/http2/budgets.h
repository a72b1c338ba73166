// What one HTTP/2 client may make the server redo or hold: streams reset
// by either side, and the memory of request fields. Past either budget the
// connection ends with GOAWAY ENHANCE_YOUR_CALM.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostrel {

// Streams reset by the client, or by the server because of what the client
// sent. A reset costs little to send but may have cost a handler its start,
// so a client may reset about a thousand streams at once and then about 33
// a second.
class StreamResetBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 1000;
  static constexpr double kPerSecond = 33;

  // Spends one reset at `now`; false once none is left.
  bool Spend(Clock::time_point now);

 private:
  double left_ = kBurst;
  Clock::time_point last_{};
};

// The bytes of request fields that the live and waiting streams of one
// connection hold, as HPACK counts them (a field's name, value and 32).
// 32 header lists of the largest size the server takes, where clients use a
// few KiB a request.
class FieldBudget {
 public:
  static constexpr std::size_t kLimit = std::size_t{32} << 20;

  // Adds `n` bytes held; false once the total is past the limit.
  bool Charge(std::size_t n) {
    held_ += n;
    return held_ <= kLimit;
  }
  void Release(std::size_t n) { held_ -= n; }

 private:
  std::size_t held_ = 0;
};

}  // namespace ostrel
