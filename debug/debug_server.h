// The debug server: the profiling endpoints under "/debug/pprof/", served
// from the process-wide DefaultRouteTable on an address of their own (the
// program starts that server).
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace ostrel::debug {

// The header that marks an answer's body as an error text of the profiling
// endpoints rather than a profile.
inline constexpr std::string_view kProfileErrorHeader = "X-Profile-Error";

// Registers the five profiling patterns in DefaultRouteTable(), once; the
// program calls it first thing, before start-up.
void RegisterProfilingEndpoints();

// The endpoints' error answer: plain text, the marker header,
// "Content-Disposition" removed, `status`, then `message` and a line feed.
asio::awaitable<void> WriteProfileError(ResponseWriter& w, int status, std::string_view message);

}  // namespace ostrel::debug
