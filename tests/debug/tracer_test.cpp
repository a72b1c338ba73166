// The tracer under a flood of events from several threads at once: what it
// keeps is whole (every span that begins ends), its size stays within the
// sampling budget, and what it leaves out is counted.
#include "debug/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task_trace.h"

namespace ostrel::debug {
namespace {

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(Tracer, AFloodIsSampledWholeAndCounted) {
  std::string out;
  ASSERT_TRUE(StartTrace(out));
  std::string refused;
  EXPECT_EQ(StartTrace(refused).error().text(), "tracing is already enabled");

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        tasks::TaskScope task(tasks::TaskKind::kExchange);
        tasks::TraceSpan request("request", &task, "GET", "/page.txt");
        auto waiting = task.Wait("reading the body");
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DrainTrace(out);
  }
  stop = true;
  for (std::thread& t : threads)
    t.join();
  StopTrace(out);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_GT(Count(out, "\"ph\":\"b\""), 0u);
  EXPECT_EQ(Count(out, "\"ph\":\"b\""), Count(out, "\"ph\":\"e\""));
  EXPECT_GT(Count(out, "\"ph\":\"X\""), 0u);
  EXPECT_NE(out.find("trace events left out by sampling)"), std::string::npos);
  EXPECT_NE(out.find("\"ph\":\"C\""), std::string::npos);
  // The budget: 60000 records a second, none of them longer than 400 bytes.
  EXPECT_LT(static_cast<double>(out.size()), (seconds + 0.1) * 60000 * 400);
  EXPECT_TRUE(out.ends_with("}}\n"));

  // The next trace starts afresh.
  std::string next;
  ASSERT_TRUE(StartTrace(next));
  StopTrace(next);
  EXPECT_EQ(Count(next, "\"ph\":\"b\""), 0u);
  EXPECT_NE(next.find("\"name\":\"ostrel\""), std::string::npos);
}

}  // namespace
}  // namespace ostrel::debug
