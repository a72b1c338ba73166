// How long the timed profiling endpoints (the CPU profile, the trace and the
// delta profiles) run, read from their "seconds" parameter, and the moment
// they stop.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace ostrel::debug {

using ProfileClock = std::chrono::steady_clock;

// Whole seconds of the CPU profile: a positive integer, or `fallback` for
// anything else.
long long PositiveSecondsOr(std::optional<std::string_view> text, long long fallback);

// Seconds of a trace: a decimal number, fractions allowed; 1 for anything
// else. Durations beyond a day are cut to a day.
std::chrono::nanoseconds TraceDuration(std::optional<std::string_view> text);

// `seconds` (positive) after `now`, or the clock's last moment when that
// lies beyond what the clock can hold (about 292 years of nanoseconds from
// its epoch): such a wait ends only when its client goes away.
ProfileClock::time_point DeadlineAfter(ProfileClock::time_point now, long long seconds);

}  // namespace ostrel::debug
