/*
 * Takes a snapshot of the live tasks on the shard threads and renders it as a profile or as text.
 * SetTaskThreads must have stored the executors first; CollectTasks then posts ThisThreadTasks to
 * each one, waits for the parts and joins them in shard order. The resulting list is plain copied
 * data, which TasksProfile and TasksText read without the mutex, using Group where like tasks are
 * merged.
 */
#include "debug/task_dump.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/task_trace.h"

namespace ostrel::debug {
namespace {

std::mutex g_mu;
std::vector<asio::any_io_executor> g_threads;

SourcePosition Position(const std::source_location& loc) {
  return SourcePosition{loc.function_name(), loc.file_name(), static_cast<int>(loc.line())};
}

std::string Where(const SourcePosition& p) {
  return p.function + "\n\t" + p.file + ":" + std::to_string(p.line);
}

using GroupKey = std::tuple<std::string, SourcePosition, std::string, SourcePosition>;

// Tasks merge only when kind, creation site, wait text and wait site all match: of three tasks of
// one kind started on one line, two waiting at the same place and one running give two groups,
// with counts 2 and 1.
std::map<GroupKey, std::int64_t> Group(const std::vector<TaskInfo>& tasks) {
  std::map<GroupKey, std::int64_t> groups;
  for (const TaskInfo& t : tasks)
    ++groups[{t.kind, t.created, t.waiting, t.wait_site}];
  return groups;
}

}  // namespace

void SetTaskThreads(std::vector<asio::any_io_executor> executors) {
  std::lock_guard lock(g_mu);
  g_threads = std::move(executors);
}

// Walks the calling thread's list without a lock, so it must run on the thread that owns the
// tasks. `thread` only labels the results and selects nothing.
std::vector<TaskInfo> ThisThreadTasks(int thread) {
  std::vector<TaskInfo> out;
  for (const tasks::TaskScope* t = tasks::ThreadTasks(); t != nullptr; t = t->next()) {
    TaskInfo info;
    info.kind = tasks::TaskScope::KindName(t->kind());
    info.id = t->id();
    info.created = Position(t->created());
    // An empty `waiting` marks a running task for the code below; wait_site then keeps its
    // default.
    if (t->wait_what() != nullptr) {
      info.waiting = t->wait_what();
      info.wait_site = Position(t->wait_where());
    }
    if (t->first() != nullptr)
      info.first = *t->first();
    if (t->second() != nullptr)
      info.second = *t->second();
    info.thread = thread;
    out.push_back(std::move(info));
  }
  return out;
}

asio::awaitable<std::vector<TaskInfo>> CollectTasks() {
  std::vector<asio::any_io_executor> threads;
  {
    // The list is copied so that the mutex is not held across a co_await.
    std::lock_guard lock(g_mu);
    threads = g_threads;
  }
  // Each shard walks its own list in a posted job; the request polls for
  // the results, which keeps the shards' schedulers free of cross-thread
  // coroutine hand-overs.
  struct Part {
    std::vector<TaskInfo> tasks;
    std::atomic<bool> done{false};
  };
  // Shared with the posted jobs, so the parts stay alive if this coroutine is destroyed before a
  // shard has run its job. The vector gets its full size here because a Part holds an atomic and
  // cannot be moved.
  auto parts = std::make_shared<std::vector<Part>>(threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    asio::post(threads[i], [parts, i] {
      (*parts)[i].tasks = ThisThreadTasks(static_cast<int>(i));
      (*parts)[i].done.store(true, std::memory_order_release);
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<TaskInfo> all;
  for (Part& part : *parts) {
    // The acquire load pairs with the job's release store: once `done` reads true, the part's
    // tasks are complete and may be moved out. The wait ends only when the executor has run its
    // job.
    while (!part.done.load(std::memory_order_acquire)) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    for (TaskInfo& t : part.tasks)
      all.push_back(std::move(t));
  }
  co_return all;
}

Profile TasksProfile(const std::vector<TaskInfo>& tasks) {
  Profile p;
  p.sample_types = {{"tasks", "count"}};
  p.period_type = {"tasks", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  for (const auto& [key, count] : Group(tasks)) {
    const auto& [kind, created, waiting, wait_site] = key;
    Sample s;
    // Innermost first: where the task waits, then where it was started.
    if (!waiting.empty())
      s.positions.push_back(wait_site);
    s.positions.push_back(created);
    // A made-up outermost frame without file or line, so that stacks of one kind share a root.
    s.positions.push_back(SourcePosition{kind + " task", "", 0});
    s.values = {count};
    s.labels.emplace_back("kind", kind);
    s.labels.emplace_back("state", waiting.empty() ? "running" : "waiting: " + waiting);
    p.samples.push_back(std::move(s));
  }
  return p;
}

std::string TasksText(const std::vector<TaskInfo>& tasks, int debug) {
  std::string out;
  // Values below 2, zero and negatives included, give the grouped form.
  if (debug < 2) {
    out = "tasks profile: total " + std::to_string(tasks.size()) + "\n";
    for (const auto& [key, count] : Group(tasks)) {
      const auto& [kind, created, waiting, wait_site] = key;
      out += std::to_string(count) + " @ " + kind + " task, " +
             (waiting.empty() ? std::string("running") : "waiting: " + waiting) + "\n";
      if (!waiting.empty())
        out += "#\t" + wait_site.function + "\t" + wait_site.file + ":" +
               std::to_string(wait_site.line) + "\n";
      out += "#\t" + created.function + "\t" + created.file + ":" + std::to_string(created.line) +
             "\n\n";
    }
    return out;
  }
  for (const TaskInfo& t : tasks) {
    out += "task " + std::to_string(t.id) + " [" + t.kind + ", " +
           (t.waiting.empty() ? std::string("running") : "waiting: " + t.waiting) + "] on shard " +
           std::to_string(t.thread) + ":\n";
    if (!t.first.empty() || !t.second.empty()) {
      out += "\t" + t.first;
      if (!t.second.empty())
        out += " " + t.second;
      out += "\n";
    }
    if (!t.waiting.empty())
      out += "waits in " + Where(t.wait_site) + "\n";
    out += "created in " + Where(t.created) + "\n\n";
  }
  return out;
}

}  // namespace ostrel::debug
