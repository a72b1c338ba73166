// WakeOneLoopPerConnection over a real listening socket watched by several
// event loops, as the front server's shards watch it: a connection that
// arrives while every loop sleeps wakes one of them.
#include "net/accept_wake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process sleeps in epoll_wait.
bool SleepsInEpollWait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  f >> number;
  return number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

// A loop on a thread of its own that waits for its copy of the listening
// socket to become readable, counting the times it woke for it.
struct Loop {
  explicit Loop(int listen_fd) : listener(io) {
    listener.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                    ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0));
    exclusive = WakeOneLoopPerConnection(listener);
    Wait();
    thread = std::thread([this] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      io.run();
    });
  }
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  void Wait() {
    listener.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
      if (!ec)
        ++woken;
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::generic::stream_protocol::socket listener;
  bool exclusive = false;
  std::atomic<int> woken{0};
  std::atomic<pid_t> tid{0};
  std::thread thread;
};

TEST(AcceptWake, AConnectionWakesOneSleepingLoop) {
  sockaddr_in addr;
  int listen_fd = testing::BindLoopbackTcp(addr);
  ASSERT_EQ(::fcntl(listen_fd, F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::listen(listen_fd, 16), 0);
  socklen_t len = sizeof addr;

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 3; ++i)
    loops.push_back(std::make_unique<Loop>(listen_fd));
  if (!loops[0]->exclusive)
    GTEST_SKIP() << "built without Asio's internals, or no EPOLLEXCLUSIVE here";
  // Every loop asleep before the connection comes, or the wake-up of one
  // that is not yet asleep would count twice.
  for (auto& loop : loops) {
    for (int i = 0; i < 5000 && (loop->tid == 0 || !SleepsInEpollWait(loop->tid)); ++i)
      std::this_thread::sleep_for(1ms);
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  auto woken = [&] {
    int n = 0;
    for (auto& loop : loops)
      n += loop->woken;
    return n;
  };
  for (int i = 0; i < 2000 && woken() == 0; ++i)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for a wake-up too many to show
  EXPECT_EQ(woken(), 1);

  // The one that woke takes the connection; the socket is as before.
  int accepted = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);
  loops.clear();
  ::close(listen_fd);
}

}  // namespace
}  // namespace ostrel
