// Event: a set before the wait is kept, a wait is resumed through the event
// loop and not from inside Set, a cancelled coroutine stops waiting, and an
// Event outlives the event loop its last waiter ran on.
#include "net/event.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>

namespace ostrel {
namespace {

asio::awaitable<void> WaitOnce(Event& event, std::string& log) {
  log += "wait;";
  auto [ec] = co_await event.Wait();
  log += ec ? "aborted;" : "woken;";
}

// Runs what is ready; the loop stops whenever it runs out of work.
void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Event, WakesTheWaiterThroughTheLoopNotFromInsideSet) {
  asio::io_context io;
  Event event;
  std::string log;
  asio::co_spawn(io, WaitOnce(event, log), asio::detached);
  Poll(io);
  EXPECT_EQ(log, "wait;");
  EXPECT_TRUE(event.has_waiter());
  event.Set();
  EXPECT_EQ(log, "wait;");  // resumed later, by the loop
  EXPECT_FALSE(event.has_waiter());
  Poll(io);
  EXPECT_EQ(log, "wait;woken;");
  EXPECT_FALSE(event.is_set());  // the wake used the set up
}

TEST(Event, KeepsASetUntilAWaitOrAReset) {
  asio::io_context io;
  Event event;
  std::string log;
  event.Set();
  asio::co_spawn(io, WaitOnce(event, log), asio::detached);
  Poll(io);
  EXPECT_EQ(log, "wait;woken;");
  EXPECT_FALSE(event.is_set());

  event.Set();
  event.Reset();
  log.clear();
  asio::co_spawn(io, WaitOnce(event, log), asio::detached);
  Poll(io);
  EXPECT_EQ(log, "wait;");
  event.Set();
  Poll(io);
  EXPECT_EQ(log, "wait;woken;");
}

TEST(Event, ACancelledWaitCompletesAbortedAndLeavesTheEventUsable) {
  asio::io_context io;
  Event event;
  std::string log;
  asio::cancellation_signal stop;
  asio::co_spawn(io, WaitOnce(event, log),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  Poll(io);
  stop.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(event.has_waiter());
  Poll(io);
  EXPECT_EQ(log, "wait;aborted;");

  // The slot was let go: a later set with a new waiter works, and a
  // cancellation after the wake changes nothing.
  log.clear();
  asio::co_spawn(io, WaitOnce(event, log),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  Poll(io);
  event.Set();
  stop.emit(asio::cancellation_type::terminal);
  Poll(io);
  EXPECT_EQ(log, "wait;woken;");
}

TEST(Event, ACancellationEmittedAgainBeforeTheWaiterRunsChangesNothing) {
  // A task is stopped twice before it runs again (the client went away, and
  // then its exchange ended); meanwhile the event is set, serves another
  // waiter, or goes.
  for (int after = 0; after < 3; ++after) {
    SCOPED_TRACE("case " + std::to_string(after));
    asio::io_context io;
    auto event = std::make_unique<Event>();
    std::string log, other;
    asio::cancellation_signal stop;
    asio::co_spawn(io, WaitOnce(*event, log),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    Poll(io);
    stop.emit(asio::cancellation_type::terminal);
    if (after == 0) {
      event->Set();
    } else if (after == 1) {
      asio::co_spawn(io, WaitOnce(*event, other), asio::detached);
    } else {
      event.reset();
    }
    stop.emit(asio::cancellation_type::terminal);
    Poll(io);
    EXPECT_EQ(log, "wait;aborted;");
    if (after == 1) {
      EXPECT_EQ(other, "wait;");  // still waiting: the second stop was not its
      event->Set();
      Poll(io);
      EXPECT_EQ(other, "wait;woken;");
    }
  }
}

TEST(Event, DestroyedWithAWaiterDropsTheCoroutineWithoutResumingIt) {
  asio::io_context io;
  auto event = std::make_unique<Event>();
  std::string log;
  asio::co_spawn(io, WaitOnce(*event, log), asio::detached);
  Poll(io);
  event.reset();
  Poll(io);
  EXPECT_EQ(log, "wait;");
}

TEST(Event, ServesWaitersOfOneEventLoopAfterAnother) {
  // A pooled object keeps its Event while the loop that last used it goes.
  Event event;
  for (int round = 0; round < 2; ++round) {
    std::string log;
    {
      asio::io_context io;
      asio::co_spawn(io, WaitOnce(event, log), asio::detached);
      Poll(io);
      event.Set();
      Poll(io);
    }
    EXPECT_EQ(log, "wait;woken;") << "round " << round;
  }
}

}  // namespace
}  // namespace ostrel
