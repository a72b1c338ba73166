/*
 * Turns duration text into seconds or nanoseconds, with a default for unusable input, and seconds
 * into a deadline capped at the clock's end.
 */
#include "debug/profile_duration.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "debug/form_values.h"

namespace ostrel::debug {

long long PositiveSecondsOr(std::optional<std::string_view> text, long long fallback) {
  std::optional<long long> v = ParseInteger(text);
  return v && *v > 0 ? *v : fallback;
}

std::chrono::nanoseconds TraceDuration(std::optional<std::string_view> text) {
  double seconds = 0;
  if (text) {
    std::string_view s = *text;
    auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), seconds, std::chars_format::fixed);
    // The whole text must parse: fixed format stops at the "e" of "1e3", so that becomes 1 second.
    if (ec != std::errc() || end != s.data() + s.size())
      seconds = 0;
  }
  // from_chars also accepts "inf" and "nan", which must not reach the integer conversion.
  if (!std::isfinite(seconds) || seconds <= 0)
    seconds = 1;
  // A day is 8.64e13 ns, which fits long long; larger doubles might not.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

ProfileClock::time_point DeadlineAfter(ProfileClock::time_point now, long long seconds) {
  // Whole seconds left before the clock's last moment; the monotonic clock
  // counts from boot, so `now` is never before its epoch.
  const long long room =
      std::chrono::duration_cast<std::chrono::seconds>(ProfileClock::time_point::max() - now)
          .count();
  // Compared before adding, because the sum itself could overflow.
  if (seconds > room)
    return ProfileClock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace ostrel::debug
