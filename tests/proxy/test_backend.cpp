/*
 * Gives tests real sockets to run a proxy against. A ScriptedBackend binds its listener in the
 * constructor, and its acceptor thread hands each accepted descriptor to a new worker thread,
 * which wraps it in a Peer and runs the script. The Peer readers share one buffer that Fill()
 * extends, so bytes received past one message stay there for the next read. mu_ guards the worker
 * list and the recorded bytes, while the counters and the stop flag are atomics. Shard runs an
 * event loop on its own thread, and the remaining helpers count descriptors or produce ports that
 * refuse or stall a dial.
 */
#include "tests/proxy/test_backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ostrel::testing_support {
namespace {

// Bounds each wait in Fill(), not a whole read: a sender that delivers one byte every four seconds
// keeps ReadHead() waiting on.
constexpr int kReadTimeoutMs = 5000;

}  // namespace

Peer::Peer(int fd) : fd_(fd) {}
Peer::~Peer() {
  Close();
}

void Peer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // A script may close early; the -1 keeps the destructor from closing a number that another
    // thread may have been given since.
    fd_ = -1;
  }
}

// Appends what one recv() delivers, at most 65536 bytes. Time-out, error and end of stream all
// return false, so callers can't tell them apart.
bool Peer::Fill() {
  if (fd_ < 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::ReadHead() {
  for (;;) {
    std::size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 4 keeps the terminator in the head: "A\r\n\r\nxyz" is found at 1, so five bytes are
      // returned and "xyz" stays buffered.
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    if (!Fill())
      return "";
  }
}

std::string Peer::ReadExactly(std::size_t n) {
  // The size is tested first, so a request that the buffer already satisfies never waits on the
  // socket.
  while (buffered_.size() < n && Fill()) {
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

std::string Peer::ReadChunked() {
  std::string out;
  for (;;) {
    std::size_t lf;
    while ((lf = buffered_.find("\r\n")) == std::string::npos) {
      if (!Fill())
        return out;
    }
    std::string line = buffered_.substr(0, lf + 2);
    // strtoul() stops at the first byte that is no hex digit: "1a;x\r\n" gives 26. A line without
    // digits gives 0 and is taken as the last chunk.
    std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    out += line;
    buffered_.erase(0, lf + 2);
    if (size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        while ((lf = buffered_.find("\r\n")) == std::string::npos) {
          if (!Fill())
            return out;
        }
        std::string field = buffered_.substr(0, lf + 2);
        out += field;
        buffered_.erase(0, lf + 2);
        if (field == "\r\n")
          return out;
      }
    }
    // Two more bytes cover the CRLF behind the data, 7 for a chunk of 5. Left behind, it would be
    // read as a size line of 0.
    out += ReadExactly(size + 2);
  }
}

std::string Peer::ReadUntilClose() {
  while (Fill()) {
  }
  std::string out = std::move(buffered_);
  buffered_.clear();
  return out;
}

bool Peer::WaitForClose(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0)
    return false;
  char c;
  // Peeking leaves an arrived byte in the socket for later reads. Only an orderly end yields 0; a
  // reset yields -1 and so false.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

void Peer::Write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

ScriptedBackend::ScriptedBackend(Script script, bool unix_socket) : script_(std::move(script)) {
  if (unix_socket) {
    char tmpl[] = "/tmp/ostrel-proxy-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string path = dir_ + "/backend.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The extra byte is the terminating null; the path has 42 characters, which fits the 108 bytes
    // Linux provides.
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
    endpoint_ = {"unix", path};
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // sin_port stays 0, so the kernel picks a free port, which getsockname() then reports.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    endpoint_ = {"tcp", "127.0.0.1:" + std::to_string(ntohs(sin.sin_port))};
  }
  ::listen(listen_fd_, 128);
  // Started last, because the thread uses listen_fd_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedBackend::~ScriptedBackend() {
  stop_ = true;
  // Once the acceptor has ended, nothing adds to workers_ any more.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Joining happens outside the lock, since a script still running may need mu_ for Record().
    workers.swap(workers_);
  }
  for (std::thread& t : workers)
    t.join();
  ::close(listen_fd_);
  if (!dir_.empty()) {
    ::unlink((dir_ + "/backend.sock").c_str());
    ::rmdir(dir_.c_str());
  }
}

void ScriptedBackend::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit is how soon the loop notices stop_ when no connection arrives.
    if (::poll(&p, 1, 20) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    int index = accepted_++;
    // Counted before the thread exists, so the worker's decrement can't come first.
    ++running_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, index] {
      {
        // The inner block closes the descriptor before running_ drops, so a descriptor count taken
        // after WaitIdle() saw zero doesn't include it.
        Peer peer(fd);
        script_(peer, index);
      }
      --running_;
    });
  }
}

void ScriptedBackend::WaitIdle() {
  // Gives up silently after ten seconds if a script hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ScriptedBackend::Record(std::string bytes) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(bytes));
}

std::vector<std::string> ScriptedBackend::received() {
  std::lock_guard lock(mu_);
  return received_;
}

// The work guard precedes the thread, as run() would return at once on a context without work.
Shard::Shard() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}

Shard::~Shard() {
  Stop();
}

void Shard::Stop() {
  // Lets the destructor follow an explicit Stop().
  if (!thread_.joinable())
    return;
  work_.reset();
  ioc_.stop();
  thread_.join();
}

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

std::string UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return std::to_string(ntohs(sin.sin_port));
}

BlackholeEndpoint::BlackholeEndpoint() {
  // Nothing ever calls accept() on this listener, so its queue is never emptied.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  ::listen(listen_fd_, 0);
  // One connection fills the accept queue; later attempts get no answer.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  endpoint_ = {"tcp", "127.0.0.1:" + std::to_string(ntohs(sin.sin_port))};
}

BlackholeEndpoint::~BlackholeEndpoint() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

}  // namespace ostrel::testing_support
