// The process-wide logger: every line goes to standard error prefixed with the
// local date and time ("2006/01/02 15:04:05 "), one write per line so that
// lines from different threads never interleave.
#pragma once

#include <string_view>

namespace ostrel {

// Writes one log line; a line feed is added when `message` lacks one.
void Log(std::string_view message);

}  // namespace ostrel
