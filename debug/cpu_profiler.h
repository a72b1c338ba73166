// The process-wide CPU profiler: every thread gets a CPU-time timer that
// sends it SIGPROF 100 times per second of its own CPU time; the handler
// records the interrupted stack into a lock-free ring, and the profiling
// request drains the ring into counts per stack. One profile at a time.
#pragma once

#include "base/result.h"
#include "debug/profile.h"

namespace ostrel::debug {

inline constexpr int kCpuSampleHz = 100;

// Switches sampling on for every thread of the process. Fails with
// "cpu profiling already in use" while another profile runs.
Result<void> StartCpuProfile();

// Moves recorded samples out of the ring (call now and then while running,
// so that the ring never fills).
void DrainCpuSamples();

// Switches sampling off and returns the profile taken since the start.
Profile StopCpuProfile();

// Called on every new thread: gives it a timer when a profile is running.
void CpuProfilerThreadStarted();

}  // namespace ostrel::debug
