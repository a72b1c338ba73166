// A task spawned with LogEscapedFailure that throws leaves one log line
// naming it and the failure; one that ends normally leaves none.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>
#include <string>

#include "base/log.h"

namespace ostrel {
namespace {

asio::awaitable<int> Throws() {
  throw std::runtime_error("broken pipe of the test");
  co_return 1;
}

asio::awaitable<void> Ends() {
  co_return;
}

TEST(LogEscapedFailure, LogsAnEscapedExceptionOnceAndANormalEndNot) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  asio::co_spawn(io, Throws(), LogEscapedFailure{"test: task"});
  asio::co_spawn(io, Ends(), LogEscapedFailure{"test: quiet task"});
  io.run();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" test: task failed: broken pipe of the test\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("test: task failed"), log.rfind("test: task failed")) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel
