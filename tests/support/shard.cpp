#include "tests/support/shard.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::testing {

Shard::Shard() : work_(ioc_.get_executor()), thread_([this] { RunUntilStopped(); }) {}

Shard::~Shard() {
  Stop();
}

void Shard::Stop() {
  if (!thread_.joinable())
    return;
  stopping_ = true;
  work_.reset();
  ioc_.stop();
  thread_.join();
}

void Shard::RunUntilStopped() {
  ioc_.run();
  if (stopping_)
    return;
  // The work guard keeps the loop running until Stop, so something else
  // stopped it or finished work it never started: most likely a work count
  // or an operation of a destroyed event loop that sat at this address.
  // Every Run would then wait forever; failing here names the test.
  std::fputs("test shard: the event loop ended before Stop (stale work of a destroyed loop?)\n",
             stderr);
  std::abort();
}

}  // namespace ostrel::testing
