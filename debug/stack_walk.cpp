#include "debug/stack_walk.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <pthread.h>

#include <algorithm>

namespace ostrel::debug {

void NoteThreadStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    t_stack_bounds.lo = reinterpret_cast<std::uintptr_t>(addr);
    t_stack_bounds.hi = reinterpret_cast<std::uintptr_t>(addr) + size;
  }
  pthread_attr_destroy(&attr);
}

// Reads saved frame slots of other functions, which a sanitizer's view of
// the stack may not expect.
__attribute__((no_sanitize("address", "undefined"))) int WalkFrames(std::uintptr_t fp,
                                                                    std::uintptr_t floor,
                                                                    std::uint64_t* out, int max) {
  const std::uintptr_t hi = t_stack_bounds.hi;
  if (hi == 0)
    return 0;
  if (floor < t_stack_bounds.lo)
    floor = t_stack_bounds.lo;
  int n = 0;
  while (n < max) {
    if (fp < floor || fp > hi - 2 * sizeof(std::uintptr_t) || (fp & (sizeof(void*) - 1)) != 0)
      break;
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
    std::uintptr_t next = frame[0];
    std::uintptr_t ret = frame[1];
    if (ret < 4096)
      break;
    out[n++] = ret - 1;
    if (next <= fp)
      break;  // frames grow towards the top; anything else is not a frame
    fp = next;
  }
  return n;
}

__attribute__((noinline)) int CurrentStack(std::uint64_t* out, int max, int skip) {
  if (t_stack_bounds.hi == 0)
    NoteThreadStack();
  // Outside signal handlers the unwind tables are used: they also step
  // through library code built without frame pointers.
  void* buf[128];
  int n = unw_backtrace(buf, std::min(max + skip + 1, 128));
  int kept = 0;
  for (int i = skip + 1; i < n; ++i) {
    // Return addresses, moved back into their call instruction.
    out[kept++] = reinterpret_cast<std::uint64_t>(buf[i]) - 1;
  }
  return kept;
}

}  // namespace ostrel::debug
