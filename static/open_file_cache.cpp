#include "static/open_file_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cerrno>
#include <ctime>

#include "net/shard_marker.h"

namespace ostrel {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The whole of a small file whose last change is at least a second old (see
// the header); null when the file does not qualify, or when the read comes
// up short because the file is changing.
std::shared_ptr<const std::string> ReadSettled(int fd, std::int64_t size, const timespec& ctime) {
  if (size > OpenFileCache::kMaxBytesInMemory)
    return nullptr;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - ctime.tv_sec < 2)  // whole seconds apart: at least one second
    return nullptr;
  auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + have, bytes->size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return nullptr;
    have += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

OpenFileCache::~OpenFileCache() {
  destroyed_.fetch_add(1, std::memory_order_release);
}

OpenFileCache* OpenFileCache::For(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  // Finding a service takes its context's registry lock, and a shard's
  // thread asks for its own cache on every request: the last answer is
  // remembered per thread, until some cache is destroyed (a new context
  // may then reuse an old one's address).
  struct Remembered {
    asio::execution_context* context = nullptr;
    OpenFileCache* cache = nullptr;
    std::uint64_t destroyed = 0;
  };
  thread_local Remembered last;
  std::uint64_t destroyed = destroyed_.load(std::memory_order_acquire);
  if (last.context == &context && last.destroyed == destroyed)
    return last.cache;
  if (!asio::has_service<ShardMarker>(context))
    return nullptr;
  OpenFileCache& cache = asio::use_service<OpenFileCache>(context);
  if (!cache.executor_)
    cache.executor_ = ex;
  last = {&context, &cache, destroyed};
  return &cache;
}

std::optional<OpenedFile> OpenFileCache::Find(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end())
    return std::nullopt;
  Entry& e = it->second;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.dev ||
      st.st_ino != e.ino || !SameTime(st.st_ctim, e.ctime)) {
    entries_.erase(it);
    return std::nullopt;
  }
  e.last_used = std::chrono::steady_clock::now();
  if (!e.bytes)
    e.bytes = ReadSettled(e.fd->get(), static_cast<std::int64_t>(st.st_size), st.st_ctim);
  OpenedFile file;
  file.fd = SharedFd(e.fd);
  file.bytes = e.bytes;
  file.info.size = static_cast<std::int64_t>(st.st_size);
  file.info.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  file.info.is_regular = true;
  file.info.dev = st.st_dev;
  file.info.ino = st.st_ino;
  file.info.ctime = st.st_ctim;
  return file;
}

void OpenFileCache::Keep(OpenedFile& file) {
  if (!file.info.is_regular || entries_.size() >= kMaxEntries || !executor_)
    return;
  file.bytes = ReadSettled(file.fd.get(), file.info.size, file.info.ctime);
  entries_[file.path] = Entry{file.fd.shared(), file.info.dev, file.info.ino,
                              file.info.ctime,  file.bytes,    std::chrono::steady_clock::now()};
  ArmSweep();
}

void OpenFileCache::ArmSweep() {
  if (sweep_armed_)
    return;
  if (!sweep_)
    sweep_ = std::make_unique<asio::steady_timer>(executor_);
  sweep_armed_ = true;
  sweep_->expires_after(kIdleClose);
  sweep_->async_wait([this](const asio::error_code& ec) {
    sweep_armed_ = false;
    if (!ec)
      Sweep();
  });
}

void OpenFileCache::Sweep() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_used >= kIdleClose; });
  if (!entries_.empty())
    ArmSweep();
}

void OpenFileCache::shutdown() {
  entries_.clear();
  sweep_.reset();
}

}  // namespace ostrel
