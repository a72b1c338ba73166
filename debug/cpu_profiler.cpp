#include "debug/cpu_profiler.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "debug/stack_walk.h"

namespace ostrel::debug {
namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kRingSize = 4096;  // a power of two
constexpr std::int64_t kPeriodNanos = 1'000'000'000 / kCpuSampleHz;

// One slot of the ring (a bounded multi-producer queue after D. Vyukov):
// `seq` says whether the slot is free for the producer at position p
// (seq == p) or holds the sample of position p (seq == p + 1).
struct Slot {
  std::atomic<std::uint64_t> seq;
  int depth;
  std::uint64_t stack[kMaxDepth];
};

Slot g_ring[kRingSize];
std::atomic<std::uint64_t> g_enqueue{0};
std::uint64_t g_dequeue = 0;  // the draining side, under g_mu
std::atomic<bool> g_sampling{false};
std::atomic<std::uint64_t> g_dropped{0};

std::mutex g_mu;  // the state below and the draining side
bool g_busy = false;
bool g_handler_installed = false;
std::map<pid_t, timer_t> g_timers;
std::unordered_map<std::string, std::int64_t> g_counts;  // stack bytes -> samples
std::int64_t g_start_nanos = 0;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

bool g_ring_ready = false;

// Positions run on across profiles, so that a sample still being written by
// a late signal of the last profile lands in a slot of its own.
void InitRingOnce() {
  if (g_ring_ready)
    return;
  for (std::size_t i = 0; i < kRingSize; ++i)
    g_ring[i].seq.store(i, std::memory_order_relaxed);
  g_ring_ready = true;
}

// Records the interrupted stack. Touches only the ring and the thread's
// own stack: no lock, no allocation.
void OnProfSignal(int, siginfo_t*, void* context) {
  if (!g_sampling.load(std::memory_order_relaxed))
    return;
  int saved_errno = errno;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  std::uintptr_t pc = uc->uc_mcontext.gregs[REG_RIP];
  std::uintptr_t fp = uc->uc_mcontext.gregs[REG_RBP];
  std::uintptr_t sp = uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__aarch64__)
  std::uintptr_t pc = uc->uc_mcontext.pc;
  std::uintptr_t fp = uc->uc_mcontext.regs[29];
  std::uintptr_t sp = uc->uc_mcontext.sp;
#else
#error "CPU profiling needs the registers of this architecture"
#endif
  std::uint64_t pos = g_enqueue.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    Slot& s = g_ring[pos & (kRingSize - 1)];
    std::uint64_t seq = s.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      if (g_enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot = &s;
        break;
      }
    } else if (diff < 0) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);  // full
      errno = saved_errno;
      return;
    } else {
      pos = g_enqueue.load(std::memory_order_relaxed);
    }
  }
  slot->stack[0] = pc;
  slot->depth = 1 + WalkFrames(fp, sp, slot->stack + 1, kMaxDepth - 1);
  slot->seq.store(pos + 1, std::memory_order_release);
  errno = saved_errno;
}

void DrainLocked() {
  for (;;) {
    Slot& s = g_ring[g_dequeue & (kRingSize - 1)];
    if (s.seq.load(std::memory_order_acquire) != g_dequeue + 1)
      return;
    std::string key(reinterpret_cast<const char*>(s.stack),
                    static_cast<std::size_t>(s.depth) * sizeof(std::uint64_t));
    ++g_counts[key];
    s.seq.store(g_dequeue + kRingSize, std::memory_order_release);
    ++g_dequeue;
  }
}

// The CPU-time clock of thread `tid` (the kernel's encoding of a
// per-thread CPU clock id).
clockid_t ThreadCpuClock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

void AddTimerLocked(pid_t tid) {
  if (g_timers.count(tid) != 0)
    return;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGPROF;
  sev._sigev_un._tid = tid;
  timer_t timer;
  if (timer_create(ThreadCpuClock(tid), &sev, &timer) != 0)
    return;  // the thread has ended
  itimerspec period{};
  period.it_interval.tv_nsec = kPeriodNanos;
  period.it_value.tv_nsec = kPeriodNanos;
  if (timer_settime(timer, 0, &period, nullptr) != 0) {
    timer_delete(timer);
    return;
  }
  g_timers.emplace(tid, timer);
}

}  // namespace

Result<void> StartCpuProfile() {
  std::lock_guard lock(g_mu);
  if (g_busy)
    return Error("cpu profiling already in use");
  g_busy = true;
  InitRingOnce();
  DrainLocked();  // leftovers of the last profile
  g_counts.clear();
  g_dropped.store(0, std::memory_order_relaxed);
  if (!g_handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = &OnProfSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, nullptr);
    g_handler_installed = true;
  }
  g_start_nanos = NowNanos();
  g_sampling.store(true, std::memory_order_release);
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.')
        AddTimerLocked(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(dir);
  }
  return Result<void>();
}

void CpuProfilerThreadStarted() {
  if (!g_sampling.load(std::memory_order_acquire))
    return;
  std::lock_guard lock(g_mu);
  if (g_busy)
    AddTimerLocked(static_cast<pid_t>(::syscall(SYS_gettid)));
}

void DrainCpuSamples() {
  std::lock_guard lock(g_mu);
  DrainLocked();
}

Profile StopCpuProfile() {
  std::lock_guard lock(g_mu);
  for (auto& [tid, timer] : g_timers)
    timer_delete(timer);
  g_timers.clear();
  g_sampling.store(false, std::memory_order_release);
  DrainLocked();
  g_busy = false;

  Profile p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = kPeriodNanos;
  p.time_nanos = g_start_nanos;
  p.duration_nanos = NowNanos() - g_start_nanos;
  for (auto& [key, count] : g_counts) {
    Sample s;
    s.stack.resize(key.size() / sizeof(std::uint64_t));
    std::memcpy(s.stack.data(), key.data(), key.size());
    s.values = {count, count * kPeriodNanos};
    p.samples.push_back(std::move(s));
  }
  g_counts.clear();
  if (std::uint64_t dropped = g_dropped.load(std::memory_order_relaxed))
    p.comments.push_back("samples dropped (ring full): " + std::to_string(dropped));
  return p;
}

}  // namespace ostrel::debug
