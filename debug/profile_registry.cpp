/*
 * A fixed table ties each profile name to three coroutines: one for the entry count, one for the
 * snapshot to encode and one for the text form. Only the task entries have to wait, for
 * CollectTasks, but all return awaitables so that one struct fits every profile. The table has
 * static storage, so the pointers and spans handed out stay valid while the program runs.
 */
#include "debug/profile_registry.h"

#include <array>

#include "debug/heap_sampler.h"
#include "debug/task_dump.h"
#include "debug/thread_profile.h"

namespace ostrel::debug {
namespace {

// "block" and "mutex": the program never samples blocking or lock
// contention, so these have no entries.
Profile EmptyProfile(const char* type) {
  // The sample types and period are filled in even though there are no samples, so the encoded
  // result still describes what it would measure.
  Profile p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {type, "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  return p;
}

asio::awaitable<std::size_t> Zero() {
  co_return 0;
}
// Serves both "allocs" and "heap", which therefore show the same count.
asio::awaitable<std::size_t> HeapCount() {
  co_return heap::HeapRecordCount();
}
// Collects the tasks anew, as TaskProfile and TaskText do, so a count and a later snapshot can
// differ.
asio::awaitable<std::size_t> TaskCount() {
  std::vector<TaskInfo> tasks = co_await CollectTasks();
  co_return tasks.size();
}
asio::awaitable<std::size_t> ThreadCount() {
  co_return ThreadCreationCount();
}

asio::awaitable<Profile> AllocsProfile() {
  co_return heap::HeapProfile(true);
}
asio::awaitable<Profile> InUseProfile() {
  co_return heap::HeapProfile(false);
}
asio::awaitable<Profile> BlockProfile() {
  co_return EmptyProfile("contentions");
}
asio::awaitable<Profile> MutexProfile() {
  co_return EmptyProfile("contentions");
}
asio::awaitable<Profile> TaskProfile() {
  std::vector<TaskInfo> tasks = co_await CollectTasks();
  co_return TasksProfile(tasks);
}
asio::awaitable<Profile> ThreadProfile() {
  co_return ThreadCreateProfile();
}

// The text functions share one signature; only TaskText makes use of the debug level.
asio::awaitable<std::string> AllocsText(int) {
  co_return heap::HeapText(true);
}
asio::awaitable<std::string> InUseText(int) {
  co_return heap::HeapText(false);
}
// A fixed header with no records after it, in line with the count from Zero.
asio::awaitable<std::string> BlockText(int) {
  co_return "--- contention:\ncycles/second=1000000000\n";
}
asio::awaitable<std::string> MutexText(int) {
  co_return "--- mutex:\ncycles/second=1000000000\nsampling period=0\n";
}
asio::awaitable<std::string> TaskText(int debug) {
  std::vector<TaskInfo> tasks = co_await CollectTasks();
  co_return TasksText(tasks, debug);
}
asio::awaitable<std::string> ThreadText(int) {
  co_return ThreadCreateText();
}

// Kept sorted by hand, as the header promises: a new entry goes in its alphabetical place and the
// array size grows with it.
const std::array<NamedProfile, 6> kProfiles{{
    {"allocs", "A sampling of all memory allocations made since the process started.", &HeapCount,
     &AllocsProfile, &AllocsText},
    {"block", "Stack traces that led to blocking on synchronisation primitives.", &Zero,
     &BlockProfile, &BlockText},
    {"heap", "A sampling of the memory allocations of live objects.", &HeapCount, &InUseProfile,
     &InUseText},
    {"mutex", "Stack traces of the holders of contended locks.", &Zero, &MutexProfile, &MutexText},
    {kTasksProfile,
     "The live tasks (connections, exchanges, backend dials, relays): where each was started "
     "and where it waits.",
     &TaskCount, &TaskProfile, &TaskText},
    {"threadcreate", "Stack traces that led to the creation of new operating-system threads.",
     &ThreadCount, &ThreadProfile, &ThreadText},
}};

}  // namespace

std::span<const NamedProfile> Profiles() {
  return kProfiles;
}

// The match is exact, including case; an unknown name gives nullptr, which the caller has to
// check.
const NamedProfile* FindProfile(std::string_view name) {
  for (const NamedProfile& p : kProfiles) {
    if (p.name == name)
      return &p;
  }
  return nullptr;
}

}  // namespace ostrel::debug
