#include "debug/tracer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <source_location>
#include <unordered_map>
#include <vector>

#include "base/task_trace.h"

namespace ostrel::debug {
namespace {

using tasks::TraceEvent;

constexpr std::size_t kRingSize = 16384;  // records per thread between drains
constexpr std::size_t kArgSize = 96;

// The sampling budget, shared by all threads: at most this many records per
// window. A loaded server makes millions of events a second; the budget
// keeps a trace of a few seconds to some tens of MB, and takes its share
// from every part of the trace rather than all of it from the start.
constexpr std::int64_t kWindowNanos = 10'000'000;
constexpr std::int32_t kRecordsPerWindow = 600;

// One record of a thread's ring. A kept span's begin and end are two
// records; a task's run on the thread is one, written when the run ends.
struct Record {
  enum class Kind : std::uint8_t { kInstant, kBegin, kEnd, kRun };
  Kind kind;
  std::int64_t ts_ns;   // the event; the start of a run
  std::int64_t end_ns;  // kRun: its end
  std::uint64_t id;
  const char* name;
  std::source_location where;  // kRun: where the task was started
  char arg1[kArgSize];
  char arg2[kArgSize];
};

// The spans of one id open on a thread, outermost first: which of them were
// kept. Spans of one id end innermost first, so an end belongs to the
// innermost open one.
struct OpenSpans {
  std::uint32_t depth = 0;
  std::uint64_t kept = 0;  // bit i: the span at depth i was kept
};
constexpr std::uint32_t kMaxDepth = 64;

// A run of a task waiting to be written as a slice: runs of the same task
// that touch once rounded to microseconds are written as one, since a viewer
// would nest the second in the first.
struct PendingRun {
  bool valid = false;
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  const char* name = nullptr;
  std::source_location where;
};

// One thread's records: written by that thread only, read by the drain.
struct ThreadRing {
  pid_t tid;
  std::atomic<std::uint64_t> head{0};  // next to write
  std::atomic<std::uint64_t> tail{0};  // next to read
  std::atomic<std::uint64_t> left_out{0};
  Record records[kRingSize];

  // The writing thread's own state.
  std::uint64_t generation = 0;  // the trace the state below belongs to
  std::unordered_map<std::uint64_t, OpenSpans> open;
  std::uint64_t owed_ends = 0;  // ends of kept spans still to come: room kept for them
  std::uint64_t running = 0;    // the task the thread runs, 0 for none
  std::int64_t running_since = 0;
  const char* running_name = nullptr;
  std::source_location running_where;

  // The drain's state.
  std::unordered_map<std::uint64_t, std::vector<const char*>> drained_open;
  PendingRun pending;
};

std::mutex g_rings_mu;
// Never freed, the list included: a late writer may still hold its ring,
// also while the process exits.
std::vector<ThreadRing*>& g_rings = *new std::vector<ThreadRing*>;
thread_local ThreadRing* t_ring = nullptr;

std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::int64_t> g_window{0};
std::atomic<std::int32_t> g_window_used{0};

std::mutex g_mu;  // one trace at a time, and the drain
bool g_running = false;
bool g_first_event = true;
std::int64_t g_start_ns = 0;
std::uint64_t g_reported_left_out = 0;
std::set<pid_t> g_named_threads;

std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Recording, on the thread of the event

bool TakeBudget(std::int64_t now, std::int32_t records) {
  std::int64_t window = now / kWindowNanos;
  std::int64_t current = g_window.load(std::memory_order_relaxed);
  if (window > current && g_window.compare_exchange_strong(current, window))
    g_window_used.store(0, std::memory_order_relaxed);
  return g_window_used.fetch_add(records, std::memory_order_relaxed) + records <= kRecordsPerWindow;
}

// Whether the ring has room for `records` more besides the owed ends.
bool HasRoom(const ThreadRing& ring, std::uint64_t records) {
  std::uint64_t used =
      ring.head.load(std::memory_order_relaxed) - ring.tail.load(std::memory_order_acquire);
  return used + ring.owed_ends + records <= kRingSize;
}

Record& NextRecord(ThreadRing& ring) {
  return ring.records[ring.head.load(std::memory_order_relaxed) % kRingSize];
}

void Publish(ThreadRing& ring) {
  ring.head.fetch_add(1, std::memory_order_release);
}

void LeaveOut(ThreadRing& ring) {
  ring.left_out.fetch_add(1, std::memory_order_relaxed);
}

// Cuts the text to 95 bytes and always ends it with a zero byte. The copy is skipped for an empty
// view, whose data pointer may be null.
void CopyArg(char* dst, std::string_view s) {
  std::size_t n = std::min(s.size(), kArgSize - 1);
  if (n != 0)
    std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

void WriteEvent(ThreadRing& ring, Record::Kind kind, std::int64_t now, const TraceEvent& e) {
  Record& r = NextRecord(ring);
  r.kind = kind;
  r.ts_ns = now;
  r.id = e.id;
  r.name = e.name;
  CopyArg(r.arg1, e.arg1);
  CopyArg(r.arg2, e.arg2);
  Publish(ring);
}

// Ends the run of the task the thread was running, if any.
void EndRun(ThreadRing& ring, std::int64_t now) {
  if (ring.running == 0)
    return;
  if (HasRoom(ring, 1) && TakeBudget(now, 1)) {
    Record& r = NextRecord(ring);
    r.kind = Record::Kind::kRun;
    r.ts_ns = ring.running_since;
    r.end_ns = now;
    r.id = ring.running;
    r.name = ring.running_name;
    r.where = ring.running_where;
    Publish(ring);
  } else {
    LeaveOut(ring);
  }
  ring.running = 0;
}

// A span begins: kept whole (its end is sure of room) or left out whole.
void BeginSpan(ThreadRing& ring, std::int64_t now, const TraceEvent& e) {
  OpenSpans& spans = ring.open[e.id];
  bool keep = spans.depth < kMaxDepth && HasRoom(ring, 2) && TakeBudget(now, 2);
  if (spans.depth < kMaxDepth) {
    std::uint64_t bit = std::uint64_t{1} << spans.depth;
    spans.kept = keep ? spans.kept | bit : spans.kept & ~bit;
  }
  ++spans.depth;
  if (!keep) {
    LeaveOut(ring);
    return;
  }
  ++ring.owed_ends;
  WriteEvent(ring, Record::Kind::kBegin, now, e);
}

void EndSpan(ThreadRing& ring, std::int64_t now, const TraceEvent& e) {
  auto it = ring.open.find(e.id);
  if (it == ring.open.end()) {
    LeaveOut(ring);  // begun before the trace, or on another thread
    return;
  }
  OpenSpans& spans = it->second;
  --spans.depth;
  bool kept = spans.depth < kMaxDepth && (spans.kept >> spans.depth & 1) != 0;
  if (spans.depth == 0)
    ring.open.erase(it);
  if (!kept) {
    LeaveOut(ring);
    return;
  }
  --ring.owed_ends;
  WriteEvent(ring, Record::Kind::kEnd, now, e);
}

void Record_(const TraceEvent& e) {
  ThreadRing* ring = t_ring;
  if (ring == nullptr) {
    ring = new ThreadRing;
    ring->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard lock(g_rings_mu);
    g_rings.push_back(ring);
    t_ring = ring;
  }
  std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (ring->generation != generation) {
    // The first event of a new trace on this thread: what was open belongs
    // to the last one.
    ring->generation = generation;
    ring->open.clear();
    ring->owed_ends = 0;
    ring->running = 0;
  }
  std::int64_t now = MonotonicNanos();
  switch (e.phase) {
    case TraceEvent::Phase::kInstant:
      if (HasRoom(*ring, 1) && TakeBudget(now, 1)) {
        WriteEvent(*ring, Record::Kind::kInstant, now, e);
      } else {
        LeaveOut(*ring);
      }
      break;
    case TraceEvent::Phase::kAsyncBegin:
      // A task that begins to wait stops running.
      if (ring->running == e.id && std::strcmp(e.name, "wait") == 0)
        EndRun(*ring, now);
      BeginSpan(*ring, now, e);
      break;
    case TraceEvent::Phase::kAsyncEnd:
      if (ring->running == e.id)
        EndRun(*ring, now);
      EndSpan(*ring, now, e);
      break;
    case TraceEvent::Phase::kSwitch:
      EndRun(*ring, now);
      ring->running = e.id;
      ring->running_since = now;
      ring->running_name = e.name;
      ring->running_where = e.where;
      break;
  }
}

// ---------------------------------------------------------------------------
// Writing the JSON, under g_mu

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Bytes beyond ASCII may not be UTF-8: keep the JSON valid.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Whole microseconds since the trace began. Every time of the trace is
// rounded the same way, and a slice's duration is the difference of its
// rounded ends, so that slices that touch still touch, exactly, in a viewer.
std::int64_t Micros(std::int64_t ns) {
  return std::max<std::int64_t>(ns - g_start_ns, 0) / 1000;
}

void BeginEvent(std::string& out) {
  if (!g_first_event)
    out += ",\n";
  g_first_event = false;
}

// {"name":..,"ph":..,"ts":..,"pid":..,"tid":.. (then the caller's fields)
void EventHead(std::string& out, std::string_view name, const char* ph, std::int64_t ts_us,
               pid_t tid) {
  BeginEvent(out);
  out += "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"ph\":\"";
  out += ph;
  out += "\",\"ts\":";
  out += std::to_string(ts_us);
  out += ",\"pid\":";
  out += std::to_string(::getpid());
  out += ",\"tid\":";
  out += std::to_string(tid);
}

void AppendId(std::string& out, std::uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  out += ",\"cat\":\"ostrel\",\"id\":\"";
  out += buf;
  out += '"';
}

std::string ThreadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  // A thread that has already exited has no comm file to read, and its track is then called just
  // "thread".
  return name.empty() ? "thread" : name + " " + std::to_string(tid);
}

void NameThread(std::string& out, pid_t tid) {
  if (!g_named_threads.insert(tid).second)
    return;
  EventHead(out, "thread_name", "M", 0, tid);
  out += ",\"args\":{\"name\":";
  AppendJsonString(out, ThreadName(tid));
  out += "}}";
}

// A function's qualified name from its full signature ("void
// ns::Class::Method(int)" gives "ns::Class::Method"): the return type and the
// parameters, which for a coroutine name its compiler-made frame, left out.
std::string_view QualifiedName(std::string_view signature) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      std::string_view name = signature.substr(start, i - start);
      if (name.ends_with("operator") && signature.substr(i).starts_with("()"))
        return signature.substr(start, i + 2 - start);
      return name;
    }
  }
  return signature.substr(start);
}

// A task's run as a complete slice on its thread's track, named by the
// task's kind, with where the task was started.
void AppendRun(std::string& out, const ThreadRing& ring, const PendingRun& run) {
  EventHead(out, run.name, "X", run.start_us, ring.tid);
  out += ",\"dur\":";
  out += std::to_string(run.end_us - run.start_us);
  out += ",\"cat\":\"task\",\"args\":{\"function\":";
  AppendJsonString(out, QualifiedName(run.where.function_name()));
  out += ",\"file\":";
  AppendJsonString(out,
                   std::string(run.where.file_name()) + ":" + std::to_string(run.where.line()));
  out += "}}";
}

bool SameTask(const PendingRun& run, const Record& r) {
  return run.name == r.name && run.where.file_name() == r.where.file_name() &&
         run.where.line() == r.where.line() && run.where.function_name() == r.where.function_name();
}

void DrainRun(std::string& out, ThreadRing& ring, const Record& r) {
  std::int64_t start = Micros(r.ts_ns);
  std::int64_t end = Micros(r.end_ns);
  if (end <= start)
    return;  // shorter than the trace's resolution
  PendingRun& pending = ring.pending;
  if (pending.valid && pending.end_us == start && SameTask(pending, r)) {
    pending.end_us = end;
    return;
  }
  if (pending.valid)
    AppendRun(out, ring, pending);
  pending = PendingRun{true, start, end, r.name, r.where};
}

void FlushRun(std::string& out, ThreadRing& ring) {
  if (ring.pending.valid)
    AppendRun(out, ring, ring.pending);
  ring.pending.valid = false;
}

void AppendRecord(std::string& out, ThreadRing& ring, const Record& r) {
  switch (r.kind) {
    case Record::Kind::kInstant:
      EventHead(out, r.name, "i", Micros(r.ts_ns), ring.tid);
      out += ",\"s\":\"t\",\"args\":{\"detail\":";
      AppendJsonString(out, r.arg1);
      out += "}}";
      break;
    case Record::Kind::kBegin:
      ring.drained_open[r.id].push_back(r.name);
      EventHead(out, r.name, "b", Micros(r.ts_ns), ring.tid);
      AppendId(out, r.id);
      out += ",\"args\":{\"detail\":";
      AppendJsonString(out, r.arg1);
      if (r.arg2[0] != '\0') {
        out += ",\"more\":";
        AppendJsonString(out, r.arg2);
      }
      out += "}}";
      break;
    case Record::Kind::kEnd:
      if (auto it = ring.drained_open.find(r.id); it != ring.drained_open.end()) {
        it->second.pop_back();
        if (it->second.empty())
          ring.drained_open.erase(it);
      }
      EventHead(out, r.name, "e", Micros(r.ts_ns), ring.tid);
      AppendId(out, r.id);
      out += '}';
      break;
    case Record::Kind::kRun:
      DrainRun(out, ring, r);
      break;
  }
}

std::vector<ThreadRing*> Rings() {
  std::lock_guard lock(g_rings_mu);
  return g_rings;
}

// The count of events left out so far, as a counter track, when it grew.
void AppendLeftOut(std::string& out, const std::vector<ThreadRing*>& rings) {
  std::uint64_t left_out = 0;
  for (const ThreadRing* ring : rings)
    left_out += ring->left_out.load(std::memory_order_relaxed);
  if (left_out == g_reported_left_out)
    return;
  g_reported_left_out = left_out;
  EventHead(out, "trace events left out", "C", Micros(MonotonicNanos()), ::getpid());
  out += ",\"args\":{\"events\":" + std::to_string(left_out) + "}}";
}

void DrainLocked(std::string& out) {
  std::vector<ThreadRing*> rings = Rings();
  for (ThreadRing* ring : rings) {
    std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    std::uint64_t head = ring->head.load(std::memory_order_acquire);
    if (tail != head)
      NameThread(out, ring->tid);
    for (; tail != head; ++tail)
      AppendRecord(out, *ring, ring->records[tail % kRingSize]);
    ring->tail.store(tail, std::memory_order_release);
  }
  AppendLeftOut(out, rings);
}

}  // namespace

Result<void> StartTrace(std::string& out) {
  std::lock_guard lock(g_mu);
  if (g_running)
    return Error("tracing is already enabled");
  g_running = true;
  g_first_event = true;
  g_named_threads.clear();
  g_reported_left_out = 0;
  g_start_ns = MonotonicNanos();
  g_generation.fetch_add(1, std::memory_order_release);
  for (ThreadRing* ring : Rings()) {
    // Records left from the last trace (a late writer) are dropped.
    ring->tail.store(ring->head.load(std::memory_order_acquire), std::memory_order_release);
    ring->left_out.store(0, std::memory_order_relaxed);
    ring->drained_open.clear();
    ring->pending.valid = false;
  }
  out += "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"producer\":\"ostrel\"},\"traceEvents\":[\n";
  tasks::g_trace_sink.store(&Record_, std::memory_order_relaxed);
  return Result<void>();
}

void DrainTrace(std::string& out) {
  std::lock_guard lock(g_mu);
  if (g_running)
    DrainLocked(out);
}

void StopTrace(std::string& out) {
  std::lock_guard lock(g_mu);
  if (!g_running)
    return;
  tasks::g_trace_sink.store(nullptr, std::memory_order_relaxed);
  DrainLocked(out);
  // Spans still open end with the trace, so that every span in it is whole.
  std::int64_t end = Micros(MonotonicNanos());
  for (ThreadRing* ring : Rings()) {
    FlushRun(out, *ring);
    for (const auto& [id, names] : ring->drained_open) {
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        EventHead(out, *name, "e", end, ring->tid);
        AppendId(out, id);
        out += ",\"args\":{\"ended by\":\"the end of the trace\"}}";
      }
    }
    ring->drained_open.clear();
  }
  // The process's name carries the count of events left out, so that every
  // viewer shows it where it shows the process.
  std::string name = "ostrel";
  if (g_reported_left_out != 0)
    name += " (" + std::to_string(g_reported_left_out) + " trace events left out by sampling)";
  EventHead(out, "process_name", "M", 0, ::getpid());
  out += ",\"args\":{\"name\":";
  AppendJsonString(out, name);
  out += "}}";
  out += "\n],\"metadata\":{\"events-left-out\":" + std::to_string(g_reported_left_out) + "}}\n";
  g_running = false;
}

}  // namespace ostrel::debug
