// One end of a loopback connection, read and written with blocking calls
// that each end within a time limit: the test's client of a server, or a
// scripted backend's side of a connection the transport dialled. Tests see
// the exact bytes on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::testing {

class Peer {
 public:
  // A descriptor accepted elsewhere, which the peer then owns.
  struct Accepted {
    int fd;
  };
  explicit Peer(Accepted accepted) : fd_(accepted.fd) {}
  // Connects to 127.0.0.1:`port`, or to the Unix socket at `unix_path`.
  explicit Peer(std::uint16_t port);
  explicit Peer(const std::string& unix_path);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Writes all of `bytes` (less when the other side has gone).
  void Write(std::string_view bytes);
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

  // Each read returns what arrived by its time limit, or by the other side's
  // closing; bytes read beyond what it returns are kept for the next one.

  // Up to and including the empty line that ends a head; "" when the
  // connection ends or the time runs out first.
  std::string ReadHead(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Exactly `n` bytes (fewer at the end of the stream).
  std::string ReadExactly(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // A chunked body through the empty line after its trailers, as sent.
  std::string ReadChunked(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One HTTP/1 response: the head, then a body framed by Content-Length or
  // chunked coding (without either: nothing more). `head_request`: the
  // answer to HEAD has no body whatever its fields say.
  std::string ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(5),
                           bool head_request = false);
  // Everything until the other side closes.
  std::string ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the other side closes (or resets) the connection within `limit`
  // without sending anything more.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // Appends what arrives next to pending_; false at the end of the stream,
  // on a failure or at the deadline.
  bool ReadMore(Deadline deadline);
  // Takes the first `n` pending bytes (all when fewer).
  std::string Take(std::size_t n);

  int fd_ = -1;
  std::string pending_;
};

// Replaces the "Date: ..." value with "<date>" so answers compare exactly.
std::string MaskDate(std::string response);

}  // namespace ostrel::testing
