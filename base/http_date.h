// HTTP dates (RFC 9110, section 5.6.7): the IMF-fixdate form for output,
// and all three accepted forms for input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The length of every formatted date.
inline constexpr std::size_t kHttpDateLength = 29;

// Appends `unix_seconds` as "Sun, 06 Nov 1994 08:49:37 GMT".
void AppendHttpDate(std::string& out, std::int64_t unix_seconds);
std::string FormatHttpDate(std::int64_t unix_seconds);

// Parses an IMF-fixdate, an RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT")
// or an asctime date ("Sun Nov  6 08:49:37 1994"). Returns Unix seconds.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The current time as an IMF-fixdate, cached per thread for the second.
std::string_view CurrentHttpDate();

}  // namespace ostrel
