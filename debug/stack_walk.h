// Call stacks. In a signal handler by frame pointers (the build keeps them:
// -fno-omit-frame-pointer): the walk reads only inside the interrupted
// thread's stack, whose bounds each thread notes once, and takes no lock.
// Elsewhere by the unwind tables, which also step through library code
// built without frame pointers.
#pragma once

#include <cstdint>

namespace ostrel::debug {

struct StackBounds {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;  // 0: not noted yet
};
inline thread_local constinit StackBounds t_stack_bounds;

// Notes the calling thread's stack bounds (not async-signal-safe).
void NoteThreadStack();

// Follows the frame-pointer chain from `fp`, writing the callers' addresses
// (each return address less one, inside its call instruction) to `out`.
// Returns how many were written. Stops at the first frame outside
// [floor, thread's stack top). Async-signal-safe once the bounds are noted;
// without them it writes nothing.
int WalkFrames(std::uintptr_t fp, std::uintptr_t floor, std::uint64_t* out, int max);

// The calling stack, innermost first: the place in the function that calls
// this first, less the `skip` innermost entries, by the unwind tables
// (libunwind). Not for signal handlers.
int CurrentStack(std::uint64_t* out, int max, int skip = 0);

}  // namespace ostrel::debug
