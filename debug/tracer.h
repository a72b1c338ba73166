// The execution tracer: while a trace runs, the trace points of the request
// path (base/task_trace.h) write events into per-thread rings, and the trace
// request drains them as Chrome trace-event JSON (opened by Perfetto and
// chrome://tracing): accepts, requests with their route, handler spans,
// tasks and their waits, backend dials, and which task each thread runs.
#pragma once

#include <string>

#include "base/result.h"

namespace ostrel::debug {

// Switches tracing on. Fails with "tracing is already enabled" while another
// trace runs. `out` gets the opening of the JSON document.
Result<void> StartTrace(std::string& out);

// Appends the events recorded since the last call.
void DrainTrace(std::string& out);

// Switches tracing off and appends the remaining events and the end of the
// document.
void StopTrace(std::string& out);

}  // namespace ostrel::debug
