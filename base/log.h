// The process-wide logger: every line goes to standard error prefixed with the
// local date and time ("2006/01/02 15:04:05 "), one write per line so that
// lines from different threads never interleave.
#pragma once

#include <exception>
#include <string_view>

namespace ostrel {

// Writes one log line; a line feed is added when `message` lacks one.
void Log(std::string_view message);

// Logs a failure that escaped a task, once: "<task> failed: <what>".
void LogTaskFailure(std::string_view task, std::exception_ptr failure);

// The completion of every spawned task (the token given to asio::co_spawn),
// so that an exception escaping one is logged rather than lost. `task` names
// it in the log line, say "http2: stream task".
struct LogEscapedFailure {
  const char* task;
  void operator()(std::exception_ptr failure) const {
    if (failure)
      LogTaskFailure(task, failure);
  }
  template <class T>
  void operator()(std::exception_ptr failure, const T&) const {
    (*this)(failure);
  }
};

}  // namespace ostrel
