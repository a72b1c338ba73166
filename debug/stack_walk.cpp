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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer a cursor is stepped: unw_backtrace keeps a per-thread
  // cache that is freed at thread exit, after the sanitizer has already let
  // go of the thread.
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0)
    return 0;
  int kept = 0;
  int depth = 0;
  while (kept < max && unw_step(&cursor) > 0) {
    if (depth++ < skip)
      continue;
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0)
      break;
    out[kept++] = static_cast<std::uint64_t>(ip) - 1;  // inside the call instruction
  }
  return kept;
#else
  // unw_backtrace's cached fast path: stepping a cursor instead blocks
  // signals around every step, two system calls a frame, which made a heap
  // sample cost tens of system calls.
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int n = unw_backtrace(frames, std::min(kMaxFrames, max + skip + 1));
  int kept = 0;
  // Frame 0 is this function itself.
  for (int i = 1 + skip; i < n && kept < max; ++i) {
    auto ip = reinterpret_cast<std::uint64_t>(frames[i]);
    if (ip == 0)
      break;
    out[kept++] = ip - 1;  // inside the call instruction
  }
  return kept;
#endif
}

}  // namespace ostrel::debug
