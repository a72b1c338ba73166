#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <string>

namespace ostrel {

void Log(std::string_view message) {
  // localtime_r does not read TZ by itself; do it once.
  static const bool tz_ready = (tzset(), true);
  (void)tz_ready;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n')
    line.push_back('\n');

  // A single write(2) keeps concurrent lines whole; retry on short writes.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0)
      break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void LogTaskFailure(std::string_view task, std::exception_ptr failure) {
  std::string line(task);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    line += " failed: ";
    line += e.what();
  } catch (...) {
    line += " failed";
  }
  Log(line);
}

}  // namespace ostrel
