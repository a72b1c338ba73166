// What a test can observe of its own process: open descriptors and what it
// writes to standard error.
#pragma once

#include <string>

namespace ostrel::testing {

// Open file descriptors of this process.
int CountOpenFds();

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far (waits a moment for late writers).
  std::string Text();

 private:
  int saved_ = -1;
  int pipe_read_ = -1;
  std::string text_;
};

}  // namespace ostrel::testing
