/*
 * Plays a client over a real socket with raw bytes, so a test controls what is sent and sees the
 * framing that comes back. The Read methods fetch through ReadMore, which appends to pending_,
 * then cut off their own part; bytes past it stay for the next call. Each turns its limit into one
 * deadline for the whole call. On a timeout or a closed connection they return what has come,
 * except ReadHead, which returns an empty string and leaves the bytes pending.
 */
#include "tests/support/peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"

namespace ostrel::testing {

Peer::Peer(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

Peer::Peer(const std::string& unix_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the zeroed array holds keeps the path terminated.
  std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

Peer::~Peer() {
  Close();
}

void Peer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing instead of closing a descriptor
    // number that may be in use again.
    fd_ = -1;
  }
}

void Peer::Write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. send may take part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Peer::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Waits for one batch of bytes. A timeout, an error and the end of the stream all give false.
bool Peer::ReadMore(Deadline deadline) {
  if (fd_ < 0)
    return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit. Less than a millisecond left rounds to
  // 0 and counts as expired.
  if (left.count() <= 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::Take(std::size_t n) {
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string Peer::ReadHead(std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(deadline))
      return "";
  }
  return Take(end + 4);
}

std::string Peer::ReadExactly(std::size_t n, std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < n && ReadMore(deadline)) {
  }
  return Take(n);
}

// pending_ must begin at a chunk-size line, as it does after ReadHead. The result keeps the chunk
// framing. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, so `at` becomes 1 + 2 + 5 + 2 =
// 10; the size there is 0, the empty line is found at 13, and 15 bytes are taken.
std::string Peer::ReadChunked(std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  std::size_t at = 0;  // where the next chunk-size line begins
  for (;;) {
    std::size_t lf;
    while ((lf = pending_.find("\r\n", at)) == std::string::npos) {
      if (!ReadMore(deadline))
        return Take(pending_.size());
    }
    // strtoul stops at the first character that is not a hex digit, so a chunk extension is
    // ignored.
    std::size_t size = std::strtoul(pending_.c_str() + at, nullptr, 16);
    if (size == 0) {
      // Trailer fields, then the empty line.
      std::size_t line = lf + 2;
      for (;;) {
        while ((lf = pending_.find("\r\n", line)) == std::string::npos) {
          if (!ReadMore(deadline))
            return Take(pending_.size());
        }
        // A line end right where the line begins is the empty line that closes the trailers.
        if (lf == line)
          return Take(lf + 2);
        line = lf + 2;
      }
    }
    at = lf + 2 + size + 2;
    while (pending_.size() < at) {
      if (!ReadMore(deadline))
        return Take(pending_.size());
    }
  }
}

std::string Peer::ReadResponse(std::chrono::milliseconds limit, bool head_request) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(deadline))
      return Take(pending_.size());
  }
  std::size_t total = head_end + 4;
  std::string head = pending_.substr(0, total);
  std::string lower = ToLowerAscii(head);
  // The status follows the 9 characters of "HTTP/1.1 ".
  int status = std::atoi(head.c_str() + 9);
  // These answers end with their head, even when it names a Content-Length.
  bool no_body = head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!no_body) {
    if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      // 18 is the length of the searched text, so the number starts right after it. Positions
      // found in `lower` are used in `head`.
      total += std::stoul(head.substr(cl + 18));
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // Read until the last chunk and the empty line after the trailers.
      for (;;) {
        // Starts at the head's closing line ends, so a last chunk that comes straight after the
        // head is found too.
        std::size_t end = pending_.find("\r\n0\r\n", head_end);
        if (end != std::string::npos) {
          // `end + 3` is the line end after the "0", so without trailers the match is immediate.
          std::size_t fin = pending_.find("\r\n\r\n", end + 3);
          if (fin != std::string::npos) {
            total = fin + 4;
            break;
          }
        }
        if (!ReadMore(deadline)) {
          // Settles for what has come, so the loop below does not wait again.
          total = pending_.size();
          break;
        }
      }
    }
  }
  while (pending_.size() < total && ReadMore(deadline)) {
  }
  return Take(total);
}

// The result does not tell a close from a timeout; WaitForClose afterwards can, once pending_ is
// empty.
std::string Peer::ReadUntilClose(std::chrono::milliseconds limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  while (ReadMore(deadline)) {
  }
  return Take(pending_.size());
}

bool Peer::WaitForClose(std::chrono::milliseconds limit) {
  // Bytes not yet taken by the test count as a connection that has not ended cleanly.
  if (fd_ < 0 || !pending_.empty())
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
    return false;
  char c;
  // Peeking leaves an unexpected byte in the socket for a later read. A reset counts as a close.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string MaskDate(std::string response) {
  std::size_t pos = 0;
  while ((pos = response.find("\r\nDate: ", pos)) != std::string::npos) {
    std::size_t start = pos + 8;
    std::size_t end = response.find("\r\n", start);
    response.replace(start, end - start, "<date>");
    // Going on from the value's start moves past the header just matched, so the loop ends even
    // with several Date fields.
    pos = start;
  }
  return response;
}

}  // namespace ostrel::testing
