/*
 * Moves trace events from the threads that produce them into one JSON document. StartTrace
 * installs Record_ as the sink, Record_ copies each event into its own thread's ring, and
 * DrainTrace and StopTrace turn the ring contents into text through AppendRecord. Writers take a
 * lock only for their first event, to register the ring; the drain side runs under g_mu, which is
 * taken before g_rings_mu. The text is valid JSON only if the output of StartTrace, the drains and
 * StopTrace is joined in call order.
 */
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
#include <unordered_map>
#include <vector>

#include "base/task_trace.h"

namespace ostrel::debug {
namespace {

using tasks::TraceEvent;

constexpr std::size_t kRingSize = 16384;  // events per thread between drains
constexpr std::size_t kArgSize = 96;

struct Record {
  std::int64_t ts_ns;
  std::uint64_t id;
  // Only the pointer is kept, so an event's name must stay valid until its record is drained, and
  // for a switch until the slice it opens is closed.
  const char* name;
  TraceEvent::Phase phase;
  char arg1[kArgSize];
  char arg2[kArgSize];
};

// One thread's events: written by that thread only, read by the drain.
struct ThreadRing {
  pid_t tid;
  // Both counters only grow, and the slot is the counter modulo kRingSize: event 16384 goes into
  // slot 0 again. head == tail means empty, and a difference of kRingSize means full.
  std::atomic<std::uint64_t> head{0};  // next to write
  std::atomic<std::uint64_t> tail{0};  // next to read
  std::atomic<std::uint64_t> dropped{0};
  Record records[kRingSize];
  // The drain's view of the thread's track: the task it runs now.
  std::uint64_t running = 0;
  std::int64_t running_since = 0;
  const char* running_name = nullptr;
};

std::mutex g_rings_mu;
std::vector<ThreadRing*> g_rings;  // never freed: a late writer may still hold one
thread_local ThreadRing* t_ring = nullptr;

std::mutex g_mu;  // one trace at a time, and the drain
bool g_running = false;
// This flag, the set below and the running fields of the rings are guarded by g_mu.
bool g_first_event = true;
std::set<pid_t> g_named_threads;

std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Cuts the text to 95 bytes and always ends it with a zero byte. The copy is skipped for an empty
// view, whose data pointer may be null.
void CopyArg(char* dst, std::string_view s) {
  std::size_t n = std::min(s.size(), kArgSize - 1);
  if (n != 0)
    std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

void Record_(const TraceEvent& e) {
  ThreadRing* ring = t_ring;
  if (ring == nullptr) {
    // The ring is allocated on the thread's first event, so threads that never trace cost nothing.
    // With 64-bit pointers it takes about 3.5 MiB.
    ring = new ThreadRing;
    ring->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard lock(g_rings_mu);
    g_rings.push_back(ring);
    t_ring = ring;
  }
  std::uint64_t head = ring->head.load(std::memory_order_relaxed);
  // A full ring loses the new event and keeps the old ones, so the writer never waits for the
  // drain. The acquire load pairs with the drain's store of tail: a slot is reused only after its
  // record has been read.
  if (head - ring->tail.load(std::memory_order_acquire) >= kRingSize) {
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Record& r = ring->records[head % kRingSize];
  r.ts_ns = MonotonicNanos();
  r.id = e.id;
  r.name = e.name;
  r.phase = e.phase;
  CopyArg(r.arg1, e.arg1);
  CopyArg(r.arg2, e.arg2);
  // Publishes the record: the release store comes after all its fields are written, so a drain
  // that sees the new head sees them too.
  ring->head.store(head + 1, std::memory_order_release);
}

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

// Trace timestamps are in microseconds, so nanoseconds become three decimals: 1234005 is written
// as 1234.005.
void AppendTs(std::string& out, std::int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out += buf;
}

void BeginEvent(std::string& out) {
  if (!g_first_event)
    out += ",\n";
  g_first_event = false;
}

// {"name":..,"ph":..,"ts":..,"pid":..,"tid":.. (then the caller's fields)
void EventHead(std::string& out, std::string_view name, const char* ph, std::int64_t ts,
               pid_t tid) {
  BeginEvent(out);
  out += "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"ph\":\"";
  out += ph;
  out += "\",\"ts\":";
  AppendTs(out, ts);
  out += ",\"pid\":";
  out += std::to_string(::getpid());
  out += ",\"tid\":";
  out += std::to_string(tid);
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

// Ends the slice of the task the thread was running, if any.
void CloseRunning(std::string& out, ThreadRing& ring, std::int64_t now) {
  // Task id 0 stands for no running task.
  if (ring.running == 0)
    return;
  EventHead(out, ring.running_name, "X", ring.running_since, ring.tid);
  out += ",\"dur\":";
  AppendTs(out, std::max<std::int64_t>(now - ring.running_since, 0));
  out += ",\"cat\":\"task\",\"args\":{\"task\":" + std::to_string(ring.running) + "}}";
  ring.running = 0;
}

void AppendRecord(std::string& out, ThreadRing& ring, const Record& r) {
  char id[24];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(r.id));
  switch (r.phase) {
    case TraceEvent::Phase::kInstant:
      EventHead(out, r.name, "i", r.ts_ns, ring.tid);
      out += ",\"s\":\"t\",\"args\":{\"detail\":";
      AppendJsonString(out, r.arg1);
      out += "}}";
      break;
    case TraceEvent::Phase::kAsyncBegin:
      // A wait ends the running slice of its task.
      if (std::strcmp(r.name, "wait") == 0 && ring.running == r.id)
        CloseRunning(out, ring, r.ts_ns);
      EventHead(out, r.name, "b", r.ts_ns, ring.tid);
      out += ",\"cat\":\"ostrel\",\"id\":\"";
      out += id;
      out += "\",\"args\":{\"detail\":";
      AppendJsonString(out, r.arg1);
      if (r.arg2[0] != '\0') {
        out += ",\"more\":";
        AppendJsonString(out, r.arg2);
      }
      out += "}}";
      break;
    case TraceEvent::Phase::kAsyncEnd:
      // An end event with the running task's id closes its slice first, whatever the event's name.
      if (ring.running == r.id)
        CloseRunning(out, ring, r.ts_ns);
      EventHead(out, r.name, "e", r.ts_ns, ring.tid);
      out += ",\"cat\":\"ostrel\",\"id\":\"";
      out += id;
      out += "\"}";
      break;
    case TraceEvent::Phase::kSwitch:
      // A switch ends the previous task's slice and opens the next at the same timestamp. Nothing
      // is written for the new task until its slice closes, which may be in a later drain. A
      // switch to id 0 just leaves the thread idle.
      CloseRunning(out, ring, r.ts_ns);
      ring.running = r.id;
      ring.running_since = r.ts_ns;
      ring.running_name = r.name;
      break;
  }
}

void DrainLocked(std::string& out) {
  std::vector<ThreadRing*> rings;
  {
    std::lock_guard lock(g_rings_mu);
    rings = g_rings;
  }
  for (ThreadRing* ring : rings) {
    std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    // Events written after this load wait for the next drain, so a busy writer cannot keep the
    // loop going. Output goes ring by ring and is not in time order across threads.
    std::uint64_t head = ring->head.load(std::memory_order_acquire);
    if (tail != head)
      NameThread(out, ring->tid);
    for (; tail != head; ++tail)
      AppendRecord(out, *ring, ring->records[tail % kRingSize]);
    ring->tail.store(tail, std::memory_order_release);
  }
}

}  // namespace

Result<void> StartTrace(std::string& out) {
  std::lock_guard lock(g_mu);
  if (g_running)
    return Error("tracing is already enabled");
  g_running = true;
  g_first_event = true;
  g_named_threads.clear();
  {
    // Events left from the last trace (a late writer) are dropped.
    std::lock_guard rings_lock(g_rings_mu);
    for (ThreadRing* ring : g_rings) {
      ring->tail.store(ring->head.load(std::memory_order_acquire), std::memory_order_release);
      ring->dropped.store(0, std::memory_order_relaxed);
      ring->running = 0;
    }
  }
  out += "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"producer\":\"ostrel\"},\"traceEvents\":[\n";
  EventHead(out, "process_name", "M", 0, ::getpid());
  out += ",\"args\":{\"name\":\"ostrel\"}}";
  // Installed last, after the rings are reset and the document is opened, so the new trace's
  // events are not skipped by the reset.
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
  // The sink goes first so that the last drain can empty the rings. A thread already inside
  // Record_ may still add an event afterwards; it stays in its ring until the next StartTrace
  // skips it.
  tasks::g_trace_sink.store(nullptr, std::memory_order_relaxed);
  DrainLocked(out);
  std::int64_t now = MonotonicNanos();
  std::uint64_t dropped = 0;
  std::vector<ThreadRing*> rings;
  {
    std::lock_guard rings_lock(g_rings_mu);
    rings = g_rings;
  }
  for (ThreadRing* ring : rings) {
    // Tasks still running get a slice that ends at the stop time; without this their last run
    // would be missing from the trace.
    CloseRunning(out, *ring, now);
    dropped += ring->dropped.load(std::memory_order_relaxed);
  }
  out += "\n],\"metadata\":{\"dropped-events\":" + std::to_string(dropped) + "}}\n";
  g_running = false;
}

}  // namespace ostrel::debug
