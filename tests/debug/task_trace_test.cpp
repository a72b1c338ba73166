// The per-thread list of live tasks: a task leaves the list of the thread
// that made it, and only that one.
#include "base/task_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace ostrel::tasks {
namespace {

TEST(TaskScope, TasksLeaveTheirListAlsoWhenTheCountWraps) {
  { TaskScope first(TaskKind::kConnection); }  // the thread gets its number
  constexpr std::uint64_t kCountMask = (std::uint64_t{1} << TaskScope::kThreadShift) - 1;
  t_tasks.next_id = (t_tasks.next_id & ~kCountMask) | (kCountMask - 1);
  {
    TaskScope last(TaskKind::kExchange);
    TaskScope wrapped(TaskKind::kDial);
    EXPECT_EQ(last.id() & kCountMask, kCountMask);
    EXPECT_EQ(wrapped.id() >> TaskScope::kThreadShift, last.id() >> TaskScope::kThreadShift);
    EXPECT_EQ(ThreadTasks(), &wrapped);
    EXPECT_EQ(wrapped.next(), &last);
  }
  EXPECT_EQ(ThreadTasks(), nullptr);
}

TEST(TaskScope, ATaskEndedOnAnotherThreadLeavesThatThreadsListAlone) {
  TaskScope mine(TaskKind::kConnection);
  std::unique_ptr<TaskScope> theirs;
  std::thread([&] { theirs = std::make_unique<TaskScope>(TaskKind::kRelay); }).join();
  theirs.reset();
  EXPECT_EQ(ThreadTasks(), &mine);
  EXPECT_EQ(mine.next(), nullptr);
}

}  // namespace
}  // namespace ostrel::tasks
