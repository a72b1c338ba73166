// The task-stacks profile ("tasks"): the live tasks of every shard thread,
// collected by running a job on each shard, which alone may walk its list.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "debug/profile.h"

namespace ostrel::debug {

struct TaskInfo {
  std::string kind;
  std::uint64_t id = 0;
  SourcePosition created;
  std::string waiting;  // what it waits for, empty while it runs
  SourcePosition wait_site;
  std::string first;  // the texts the task describes itself with
  std::string second;
  int thread = 0;  // the shard's number
};

// The threads whose tasks are listed: the shards' executors. Set once when
// the debug server starts.
void SetTaskThreads(std::vector<asio::any_io_executor> executors);

// The live tasks of the calling thread.
std::vector<TaskInfo> ThisThreadTasks(int thread);

// The live tasks of every shard.
asio::awaitable<std::vector<TaskInfo>> CollectTasks();

// Tasks grouped by kind, creation site and wait site.
Profile TasksProfile(const std::vector<TaskInfo>& tasks);
// debug=1: the groups with their counts; debug>=2: every task in full.
std::string TasksText(const std::vector<TaskInfo>& tasks, int debug);

}  // namespace ostrel::debug
