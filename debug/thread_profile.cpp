/*
 * Keeps one address stack for each recorded thread creation and merges equal stacks only when a
 * report is asked for. RecordThreadCreation appends to the shared list under the mutex, and both
 * report functions read it through Grouped, which works on its own copy. ThreadStarted does not
 * touch the list; it prepares the new thread for stack walks and CPU profiling.
 */
#include "debug/thread_profile.h"

#include <map>
#include <mutex>

#include "debug/cpu_profiler.h"
#include "debug/stack_text.h"
#include "debug/stack_walk.h"

namespace ostrel::debug {
namespace {

std::mutex g_mu;
std::vector<std::vector<std::uint64_t>> g_creations;

std::map<std::vector<std::uint64_t>, std::int64_t> Grouped() {
  std::lock_guard lock(g_mu);
  std::map<std::vector<std::uint64_t>, std::int64_t> groups;
  for (const auto& stack : g_creations)
    ++groups[stack];
  return groups;
}

}  // namespace

void RecordThreadCreation(std::vector<std::uint64_t> stack) {
  std::lock_guard lock(g_mu);
  g_creations.push_back(std::move(stack));
}

void ThreadStarted() {
  NoteThreadStack();
  CpuProfilerThreadStarted();
}

std::size_t ThreadCreationCount() {
  std::lock_guard lock(g_mu);
  return g_creations.size();
}

Profile ThreadCreateProfile() {
  Profile p;
  p.sample_types = {{"threadcreate", "count"}};
  p.period_type = {"threadcreate", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  // Equal stacks become one sample: four creations from the same stack give a single sample of
  // value 4.
  for (auto& [stack, count] : Grouped())
    p.samples.push_back(Sample{stack, {}, {count}, {}});
  return p;
}

std::string ThreadCreateText() {
  std::string out = "threadcreate profile: total " + std::to_string(ThreadCreationCount()) + "\n";
  for (auto& [stack, count] : Grouped()) {
    out += std::to_string(count);
    AppendAddresses(out, stack);
    AppendSymbolizedStack(out, stack);
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::debug
