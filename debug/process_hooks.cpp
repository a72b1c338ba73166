// The program's own global allocation functions and pthread_create: they
// feed the heap sampler and the thread-creation profile. Linked into the
// ostrel binary (and the tests that check these profiles), not into the
// libraries, so other programs built from them keep the standard ones.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "debug/heap_sampler.h"
#include "debug/stack_walk.h"
#include "debug/thread_profile.h"

namespace {

using ostrel::debug::heap::NoteAllocation;
using ostrel::debug::heap::NoteFree;

// Forced inline because SampleAllocation skips a fixed two frames; a frame of its own would show
// up on top of the recorded stacks.
[[gnu::always_inline]] inline void* Allocate(std::size_t size, bool nothrow) {
  for (;;) {
    // malloc(0) may return null, which would pass for a failure, so one byte is asked for; the
    // sampler still gets the true size 0.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) [[likely]] {
      NoteAllocation(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow)
        return nullptr;
      throw std::bad_alloc();
    }
    // The handler may have freed memory, so the loop tries again; it ends when malloc succeeds, no
    // handler is left or the handler does not return.
    handler();
  }
}

[[gnu::always_inline]] inline void* AllocateAligned(std::size_t size, std::align_val_t align,
                                                    bool nothrow) {
  auto a = static_cast<std::size_t>(align);
  // posix_memalign refuses alignments below the pointer size: on a 64-bit system a request for 4
  // becomes 8.
  if (a < sizeof(void*))
    a = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, a, size == 0 ? 1 : size) == 0) [[likely]] {
      NoteAllocation(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow)
        return nullptr;
      throw std::bad_alloc();
    }
    handler();
  }
}

[[gnu::always_inline]] inline void Free(void* p) {
  if (p != nullptr) {
    // Comes before free: afterwards another thread could get the same address and have it sampled,
    // and this call would then erase that thread's entry.
    NoteFree(p);
    std::free(p);
  }
}

// Carries the caller's function and argument to the new thread. It lives on the heap because
// pthread_create may return before the thread reads it.
struct StartArgs {
  void* (*fn)(void*);
  void* arg;
};

void* ThreadStart(void* raw) {
  StartArgs args = *static_cast<StartArgs*>(raw);
  // Freed before fn runs, since fn may end the thread without returning.
  std::free(raw);
  ostrel::debug::ThreadStarted();
  return args.fn(args.arg);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Installed {
  Installed() {
    ostrel::debug::heap::g_hooks_installed.store(true);
    ostrel::debug::NoteThreadStack();  // the main thread's
  }
} installed;

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size, false);
}
void* operator new[](std::size_t size) {
  return Allocate(size, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align, false);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align, false);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align, true);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align, true);
}

// Memory from malloc and posix_memalign alike goes back through free, so the delete forms can
// ignore size and alignment.
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(p);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  // RTLD_NEXT finds the definition that follows this one in the search order; a plain call would
  // come back here.
  static const auto real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  std::vector<std::uint64_t> stack(64);
  stack.resize(static_cast<std::size_t>(ostrel::debug::CurrentStack(stack.data(), 64, 1)));
  auto* args = static_cast<StartArgs*>(std::malloc(sizeof(StartArgs)));
  if (args == nullptr)
    return EAGAIN;
  *args = StartArgs{start, arg};
  // On success ThreadStart owns args and may already have freed it when this returns; on failure
  // no thread took it, so it is freed here.
  int rc = real(thread, attr, &ThreadStart, args);
  if (rc != 0) {
    std::free(args);
    return rc;
  }
  ostrel::debug::RecordThreadCreation(std::move(stack));
  return 0;
}
