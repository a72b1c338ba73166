// AsyncReadDraining and ParkedRead over real sockets: reads queued without
// trying after the socket was emptied must still see every later byte and
// the end of the stream, also when the readiness event for them was
// consumed before.
#include "net/draining_read.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/loopback_port.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Socket =
    asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;

struct Read {
  std::optional<asio::error_code> ec;
  std::string bytes;
};

// A connected pair: `ours` wrapped for the event loop, `theirs` a plain
// descriptor the test writes to and closes.
struct Pair {
  explicit Pair(asio::io_context& io, bool tcp) : ours(io) {
    int fds[2];
    int family = AF_UNIX;
    if (tcp) {
      family = AF_INET;
      sockaddr_in addr;
      int listener = testing::BindLoopbackTcp(addr);
      int one = 1;
      ::setsockopt(listener, IPPROTO_TCP, TCP_INQ, &one, sizeof one);
      socklen_t len = sizeof addr;
      ::listen(listener, 1);
      fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(fds[1], reinterpret_cast<sockaddr*>(&addr), len);
      fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      ::close(listener);
    } else {
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    }
    ours.assign(asio::generic::stream_protocol(family, tcp ? IPPROTO_TCP : 0), fds[0]);
    AssumeOwnNonBlocking(ours);
    theirs = fds[1];
  }
  ~Pair() {
    if (theirs >= 0)
      ::close(theirs);
  }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(theirs, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  void Close() {
    ::close(theirs);
    theirs = -1;
  }
  void StartRead(Read& r, asio::cancellation_slot slot = {}, int flags = 0) {
    r = Read{};
    AsyncReadDraining(ours, asio::buffer(buf, sizeof buf),
                      asio::bind_cancellation_slot(slot,
                                                   [this, &r](asio::error_code ec, std::size_t n) {
                                                     r.ec = ec;
                                                     r.bytes.assign(buf, n);
                                                   }),
                      flags);
  }

  Socket ours;
  int theirs = -1;
  char buf[64];
};

// Runs the loop until `r` completes (bounded).
bool Complete(asio::io_context& io, const Read& r) {
  for (int i = 0; i < 200 && !r.ec; ++i)
    io.run_for(5ms);
  return r.ec.has_value();
}

class DrainingRead : public ::testing::TestWithParam<bool> {
 protected:
  asio::io_context io;
  // Keeps the loop polling the sockets while no read is queued.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
};

TEST_P(DrainingRead, EndOfStreamBehindTheLastBytesIsSeen) {
  Pair p(io, GetParam());
  p.Send("abc");
  p.Close();
  std::this_thread::sleep_for(20ms);
  io.run_for(10ms);  // the loop reports the socket readable with no read queued
  Read r;
  p.StartRead(r);
  ASSERT_TRUE(Complete(io, r));
  EXPECT_FALSE(*r.ec);
  EXPECT_EQ(r.bytes, "abc");
  p.StartRead(r);
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(*r.ec, asio::error::eof);
}

TEST_P(DrainingRead, BytesAfterAnEmptyingReadAreRead) {
  Pair p(io, GetParam());
  Read r;
  p.StartRead(r);
  p.Send("abc");
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(r.bytes, "abc");
  p.StartRead(r);  // queued: the socket was emptied
  io.run_for(10ms);
  EXPECT_FALSE(r.ec);
  p.Send("def");
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(r.bytes, "def");
  p.StartRead(r);
  p.Close();
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(*r.ec, asio::error::eof);
}

TEST_P(DrainingRead, PeekLeavesTheBytesAndCancelStopsAWait) {
  Pair p(io, GetParam());
  p.Send("abc");
  Read r;
  p.StartRead(r, {}, MSG_PEEK);
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(r.bytes, "abc");
  p.StartRead(r);  // the peek left them
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(r.bytes, "abc");

  asio::cancellation_signal stop;
  p.StartRead(r, stop.slot());
  io.run_for(10ms);
  stop.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(*r.ec, asio::error::operation_aborted);
  p.Send("x");  // the socket still works after the cancelled read
  p.StartRead(r);
  ASSERT_TRUE(Complete(io, r));
  EXPECT_EQ(r.bytes, "x");
}

// A read stopped in place, from a job of its loop as the connections stop
// theirs, has run its handler when the call returns, leaves the loop no work
// behind (run returns), and takes nothing from the socket.
TEST_P(DrainingRead, CancelReadsAtOnceEndsAWaitInsideTheCall) {
  asio::io_context local;
  Pair p(local, GetParam());
  Read r;
  // In a job of the loop: whether it could, and whether the read had
  // completed when the call returned.
  auto cancel_in_loop = [&] {
    std::optional<std::pair<bool, bool>> outcome;
    asio::post(local, [&] {
      bool done = CancelReadsAtOnce(p.ours);
      outcome = {done, r.ec.has_value()};
    });
    local.restart();
    for (int i = 0; i < 200 && !outcome; ++i)
      local.run_one_for(5ms);
    return outcome.value_or(std::pair(false, false));
  };
  p.StartRead(r);
  local.run_for(10ms);
  ASSERT_FALSE(r.ec);
  auto [done, completed] = cancel_in_loop();
  if (!done) {
    EXPECT_FALSE(r.ec);
    GTEST_SKIP() << "built on Asio's public interface: the caller cancels as usual";
  }
  EXPECT_TRUE(completed);
  ASSERT_TRUE(r.ec);
  EXPECT_EQ(*r.ec, asio::error::operation_aborted);
  local.restart();
  local.run_for(1s);
  EXPECT_TRUE(local.stopped()) << "the stopped read still counts as the loop's work";

  // Stopped whether or not the loop has seen the bytes yet, the read loses
  // none of them.
  p.Send("abc");
  p.StartRead(r);
  std::tie(done, completed) = cancel_in_loop();
  EXPECT_TRUE(done);
  local.restart();
  ASSERT_TRUE(Complete(local, r));
  if (*r.ec == asio::error::operation_aborted) {
    p.StartRead(r);
    local.restart();
    ASSERT_TRUE(Complete(local, r));
  }
  EXPECT_FALSE(*r.ec);
  EXPECT_EQ(r.bytes, "abc");
}

// The owner of a parked read, as a connection is: it gives room only for
// bytes that have arrived, and parks again from the completion.
struct ParkTarget {
  char* ParkBuffer(std::size_t n) {
    asked.push_back(n);
    return buf;
  }
  void OnParkRead(asio::error_code ec, std::size_t n) {
    reads.push_back(ec ? ec.message() : std::string(buf, n));
    if (!ec)
      read.Start(pair->ours, this);
  }
  void Retain() { ++refs; }
  void Release() {
    if (--refs == 0)
      pair.reset();  // as a connection frees its socket with itself
  }

  std::unique_ptr<Pair> pair;
  ParkedRead<ParkTarget> read;
  int refs = 0;
  std::vector<std::size_t> asked;
  std::vector<std::string> reads;
  char buf[ParkedRead<ParkTarget>::kMaxBytes];
};

TEST_P(DrainingRead, AParkedReadHoldsNoRoomUntilBytesArrive) {
  ParkTarget t;
  t.pair = std::make_unique<Pair>(io, GetParam());
  t.read.Start(t.pair->ours, &t);
  io.run_for(10ms);
  EXPECT_TRUE(t.asked.empty());
  EXPECT_EQ(t.refs, 1);

  t.pair->Send("abc");
  for (int i = 0; i < 200 && t.reads.empty(); ++i)
    io.run_for(5ms);
  EXPECT_EQ(t.asked, std::vector<std::size_t>{3});
  ASSERT_EQ(t.reads, std::vector<std::string>{"abc"});
  EXPECT_EQ(t.refs, 1);  // parked again

  t.pair->Send(std::string(5000, 'x'));  // more than one read delivers
  t.pair->Close();
  for (int i = 0; i < 200 && t.refs > 0; ++i)
    io.run_for(5ms);
  EXPECT_EQ(t.refs, 0);
  ASSERT_EQ(t.reads.size(), 4u);
  EXPECT_EQ(t.reads[1].size(), ParkedRead<ParkTarget>::kMaxBytes);
  EXPECT_EQ(t.reads[1].size() + t.reads[2].size(), 5000u);
  EXPECT_EQ(t.reads[3], asio::error_code(asio::error::eof).message());
}

TEST_P(DrainingRead, APendingParkedReadLetsGoOfItsOwnerWithTheLoop) {
  ParkTarget t;
  {
    asio::io_context local;
    t.pair = std::make_unique<Pair>(local, GetParam());
    t.read.Start(t.pair->ours, &t);
    local.run_for(10ms);
    EXPECT_EQ(t.refs, 1);
  }
  EXPECT_EQ(t.refs, 0);
  EXPECT_EQ(t.pair, nullptr);
  EXPECT_TRUE(t.reads.empty());
}

INSTANTIATE_TEST_SUITE_P(Sockets, DrainingRead, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace ostrel
