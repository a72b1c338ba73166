// Live tasks and trace points of the request path. The server and the proxy
// mark where a connection, exchange, backend dial or relay task starts
// (TaskScope) and where it waits (TaskScope::Wait); the debug endpoint lists
// the live tasks and records an execution trace from the same marks.
//
// Cost on the request path: a TaskScope links itself into an intrusive list
// of its own thread (a few stores, no lock, no allocation) and a wait stores
// two pointers. Trace points cost one relaxed atomic load while no trace runs.
// A task belongs to the thread that created it; only that thread (or a job
// posted to it) walks the thread's list.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace ostrel::tasks {

enum class TaskKind : std::uint8_t { kConnection, kExchange, kDial, kRelay };

// One trace record, handed to the active sink, which copies what it keeps.
struct TraceEvent {
  enum class Phase : std::uint8_t {
    kInstant,     // a point in time on the thread's track
    kAsyncBegin,  // a span of `id` begins (spans of one id nest)
    kAsyncEnd,    // the innermost open span of `id` ends
    kSwitch,      // the thread resumes task `id`
  };
  Phase phase;
  const char* name;  // static text
  std::uint64_t id = 0;
  std::string_view arg1;
  std::string_view arg2;
  std::source_location where{};  // kSwitch: where the task was started
};

using TraceSink = void (*)(const TraceEvent&);
// Non-null while a trace runs; set and cleared by the tracer.
inline std::atomic<TraceSink> g_trace_sink{nullptr};

inline void Trace(TraceEvent::Phase phase, const char* name, std::uint64_t id,
                  std::string_view arg1 = {}, std::string_view arg2 = {},
                  std::source_location where = {}) {
  if (TraceSink sink = g_trace_sink.load(std::memory_order_relaxed)) [[unlikely]]
    sink(TraceEvent{phase, name, id, arg1, arg2, where});
}
inline bool Tracing() {
  return g_trace_sink.load(std::memory_order_relaxed) != nullptr;
}

// A span of the trace on the async track `id` (e.g. the address of the
// request's context, so that the spans of one request nest).
class TraceSpan {
 public:
  TraceSpan(const char* name, const void* id, std::string_view arg1 = {},
            std::string_view arg2 = {})
      : name_(name), id_(reinterpret_cast<std::uintptr_t>(id)) {
    if (Tracing()) [[unlikely]] {
      open_ = true;
      Trace(TraceEvent::Phase::kAsyncBegin, name_, id_, arg1, arg2);
    }
  }
  ~TraceSpan() {
    if (open_) [[unlikely]]
      Trace(TraceEvent::Phase::kAsyncEnd, name_, id_);
  }
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  const char* name_;
  std::uint64_t id_;
  bool open_ = false;
};

class TaskScope;

// The live tasks of one thread.
struct TaskList {
  TaskScope* head = nullptr;
  std::uint64_t next_id = 0;  // high bits: the thread's number
};
inline std::atomic<std::uint64_t> g_task_threads{0};
inline thread_local constinit TaskList t_tasks;

class TaskScope {
 public:
  static constexpr int kThreadShift = 40;

  // Marks the task as waiting at `what` until the guard ends (the task runs
  // again).
  class [[nodiscard]] WaitGuard {
   public:
    explicit WaitGuard(TaskScope* task) : task_(task) {}
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    ~WaitGuard() { task_->Running(); }

   private:
    TaskScope* task_;
  };

  explicit TaskScope(TaskKind kind, std::source_location where = std::source_location::current())
      : kind_(kind), created_(where) {
    TaskList& list = t_tasks;
    if (list.next_id == 0) [[unlikely]]
      list.next_id = (g_task_threads.fetch_add(1, std::memory_order_relaxed) + 1) << kThreadShift;
    // The count wraps within its bits, so that the thread's number, which
    // tells on which list a task is, never changes.
    constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kThreadShift) - 1;
    list.next_id = (list.next_id & ~kCountMask) | ((list.next_id + 1) & kCountMask);
    id_ = list.next_id;
    next_ = list.head;
    if (next_ != nullptr)
      next_->prev_ = this;
    list.head = this;
    if (Tracing()) [[unlikely]]
      Trace(TraceEvent::Phase::kAsyncBegin, KindName(kind_), id_, where.function_name());
  }
  ~TaskScope() {
    if (Tracing()) [[unlikely]]
      Trace(TraceEvent::Phase::kAsyncEnd, KindName(kind_), id_);
    // A task whose frame is destroyed by another thread (a stopped context
    // torn down after its thread ended) leaves the dead thread's list alone.
    // The high bits of a task's id are its thread's number.
    TaskList& list = t_tasks;
    if ((list.next_id >> kThreadShift) != (id_ >> kThreadShift))
      return;
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      list.head = next_;
    }
    if (next_ != nullptr)
      next_->prev_ = prev_;
  }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  WaitGuard Wait(const char* what, std::source_location where = std::source_location::current()) {
    Waiting(what, where);
    return WaitGuard(this);
  }
  // The same for code that waits through callbacks: Waiting when it starts
  // to wait, Running when it is called back.
  void Waiting(const char* what, std::source_location where = std::source_location::current()) {
    wait_what_ = what;
    wait_where_ = where;
    if (Tracing()) [[unlikely]]
      Trace(TraceEvent::Phase::kAsyncBegin, "wait", id_, what);
  }
  void Running() {
    if (wait_what_ == nullptr)
      return;
    wait_what_ = nullptr;
    if (Tracing()) [[unlikely]] {
      Trace(TraceEvent::Phase::kAsyncEnd, "wait", id_);
      Trace(TraceEvent::Phase::kSwitch, KindName(kind_), id_, {}, {}, created_);
    }
  }
  // Two texts that tell the task apart (a peer address, a request line),
  // owned by the task's object: read only while the task lives, on its
  // thread.
  void Describe(const std::string* first, const std::string* second = nullptr) {
    first_ = first;
    second_ = second;
  }

  static const char* KindName(TaskKind kind) {
    switch (kind) {
      case TaskKind::kConnection:
        return "connection";
      case TaskKind::kExchange:
        return "exchange";
      case TaskKind::kDial:
        return "backend dial";
      case TaskKind::kRelay:
        return "relay";
    }
    return "task";
  }

  TaskKind kind() const { return kind_; }
  std::uint64_t id() const { return id_; }
  const std::source_location& created() const { return created_; }
  const char* wait_what() const { return wait_what_; }
  const std::source_location& wait_where() const { return wait_where_; }
  const std::string* first() const { return first_; }
  const std::string* second() const { return second_; }
  const TaskScope* next() const { return next_; }

 private:
  TaskKind kind_;
  std::uint64_t id_;
  std::source_location created_;
  const char* wait_what_ = nullptr;
  std::source_location wait_where_;
  const std::string* first_ = nullptr;
  const std::string* second_ = nullptr;
  TaskScope* prev_ = nullptr;
  TaskScope* next_;
};

// The first live task of the calling thread (walk on with next()).
inline const TaskScope* ThreadTasks() {
  return t_tasks.head;
}

}  // namespace ostrel::tasks
