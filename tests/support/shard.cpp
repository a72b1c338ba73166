#include "tests/support/shard.h"

namespace ostrel::testing {

Shard::Shard() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}

Shard::~Shard() {
  Stop();
}

void Shard::Stop() {
  if (!thread_.joinable())
    return;
  work_.reset();
  ioc_.stop();
  thread_.join();
}

}  // namespace ostrel::testing
