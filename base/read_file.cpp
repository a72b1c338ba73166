/*
 * Turns failed open, read and pread calls into Result errors and retries reads that a signal
 * interrupts, with PreadExactly looping over PreadSome at explicit offsets that leave the
 * descriptor's own position alone.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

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
        // Saved at once, since close() below may overwrite errno.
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
    // Swapping frees the partial contents, where clear() would keep the capacity, so building the
    // message has memory after ENOMEM.
    std::string().swap(data);
    return Error("read " + path + ": " + std::strerror(err));
  }
  return data;
}

Result<std::size_t> PreadSome(int fd, char* buf, std::size_t n, std::int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got > 0)
      return static_cast<std::size_t>(got);
    // A zero `n` can also end here, so callers must ask for at least one byte.
    if (got == 0)
      return TruncatedError();
    if (errno != EINTR) {
      std::error_code code(errno, std::system_category());
      return Error(code, "read: " + code.message());
    }
  }
}

Result<void> PreadExactly(int fd, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  // If 4 of 10 bytes arrive, the next round asks for 6 at offset + 4; a zero `n` succeeds without
  // reading.
  while (done < n) {
    Result<std::size_t> got =
        PreadSome(fd, buf + done, n - done, offset + static_cast<std::int64_t>(done));
    if (!got)
      return got.error();
    done += *got;
  }
  return Result<void>();
}

}  // namespace ostrel
