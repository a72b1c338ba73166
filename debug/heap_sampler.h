// Sampled heap profiling. The program's global operator new and delete
// (debug/process_hooks.cpp, linked into the ostrel binary only) report here.
// About one allocation per 512 KiB allocated is sampled, at geometrically
// distributed distances, with the stack that made it; the sampled blocks'
// frees are matched, so the profile holds both what was ever allocated and
// what is still in use, each scaled up to an estimate of all allocations.
//
// The common case of an allocation is one thread-local decrement; of a
// free, one relaxed load from a table of counters indexed by a hash of the
// address, which is non-zero only where sampled blocks live.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "debug/profile.h"

namespace ostrel::debug::heap {

inline constexpr std::int64_t kSampleRate = 512 * 1024;

inline thread_local constinit std::int64_t t_until_sample = 0;

inline constexpr unsigned kFilterBits = 16;
inline std::atomic<std::uint16_t> g_sampled_filter[1u << kFilterBits];

inline unsigned FilterSlot(const void* p) {
  return static_cast<unsigned>((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >>
                               (64 - kFilterBits));
}

void SampleAllocation(void* p, std::size_t size);
void SampleFree(void* p);

inline void NoteAllocation(void* p, std::size_t size) {
  t_until_sample -= static_cast<std::int64_t>(size);
  if (t_until_sample < 0) [[unlikely]]
    SampleAllocation(p, size);
}
inline void NoteFree(void* p) {
  if (g_sampled_filter[FilterSlot(p)].load(std::memory_order_relaxed) != 0) [[unlikely]]
    SampleFree(p);
}

// Set by the allocation hooks when they are part of the program.
inline std::atomic<bool> g_hooks_installed{false};

// The profile of the sampled allocations: "allocs" (everything since the
// start, alloc_space first by default) or "heap" (in-use first).
Profile HeapProfile(bool allocs);
// The number of stacks with samples.
std::size_t HeapRecordCount();
// The text form (the heap profile's legacy text layout).
std::string HeapText(bool allocs);

// What gc=1 does before a heap profile: the profile always reflects only
// live blocks (frees are recorded as they happen), so there is nothing to
// collect; freed memory that malloc keeps is handed back to the system.
void ReleaseFreeMemory();

}  // namespace ostrel::debug::heap
