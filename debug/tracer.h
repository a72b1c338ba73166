// The execution tracer: while a trace runs, the trace points of the request
// path (base/task_trace.h) write records into per-thread rings, and the
// trace request drains them as Chrome trace-event JSON, which Perfetto,
// chrome://tracing and speedscope open: on each thread's track a slice for
// every run of a task (named by its kind, with where it was started), and
// per task or request the spans of its life: accepts, requests with their
// route, handler spans, waits, backend dials. Times are whole microseconds.
//
// Under load the trace is sampled: a budget of records per 10 ms, shared by
// all threads, keeps its size to some tens of MB a few seconds. A span is
// kept or left out whole, with its end; the count of events left out is a
// counter track and part of the process's name.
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
