#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace ostrel {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error("open " + path + ": " + std::strerror(errno));
  int err = 0;
  std::string data;
  try {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        err = errno;
        break;
      }
      if (n == 0)
        break;
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // A file larger than the memory we can get is reported like any other
    // read failure.
    err = ENOMEM;
  }
  ::close(fd);
  if (err != 0) {
    std::string().swap(data);
    return Error("read " + path + ": " + std::strerror(err));
  }
  return data;
}

}  // namespace ostrel
