/*
 * Counts this process's descriptors through /proc and diverts its standard error into a pipe that
 * a test can read. The capture keeps a duplicate of the old descriptor, which its destructor puts
 * back.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ostrel::testing {

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.')
      ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Non-blocking, so Text's read fails once the pipe is empty instead of waiting for a writer.
  pipe_read_ = fds[0];
  ::fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  if (pipe_read_ >= 0)
    ::close(pipe_read_);
}

std::string StderrCapture::Text() {
  // Drains five times, 10 ms apart; text_ accumulates, so a later call returns the earlier text
  // too.
  for (int i = 0; i < 5; ++i) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_read_, buf, sizeof buf)) > 0)
      text_.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text_;
}

}  // namespace ostrel::testing
