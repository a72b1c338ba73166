/*
 * Token bucket for stream resets, refilled from elapsed time on each call.
 */
#include "server/http2/budgets.h"

#include <algorithm>

namespace ostrel {

bool StreamResetBudget::Spend(Clock::time_point now) {
  std::chrono::duration<double> since = now - last_;
  last_ = now;
  left_ = std::min(kBurst, left_ + since.count() * kPerSecond);
  // A refusal keeps the fraction: 0.4 left passes 20 ms later.
  if (left_ < 1)
    return false;
  left_ -= 1;
  return true;
}

}  // namespace ostrel
