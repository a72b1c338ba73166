#include "static/open_file_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cerrno>
#include <ctime>

#include "base/path.h"
#include "http/request.h"
#include "net/read_sequence.h"
#include "net/shard_marker.h"

namespace ostrel {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `st` is still the regular file `info` describes, unchanged.
bool SameFile(const struct stat& st, const FileInfo& info) {
  return S_ISREG(st.st_mode) && st.st_dev == info.dev && st.st_ino == info.ino &&
         SameTime(st.st_ctim, info.ctime);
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

OpenResult OpenFileCache::Open(std::string_view dir, std::string_view name, std::uint64_t arrival) {
  NoteSharedLookup();
  std::optional<std::string> path = MapToFilePath(dir, name);
  if (!path)
    return {};  // kOther
  auto kept = files_.find(*path);
  if (kept != files_.end() && kept->second.looked_up_at >= arrival)
    return {Share(kept->second, std::move(*path))};  // looked up while the request was in flight

  Directory& d = DirectoryOf(dir);
  int at = AT_FDCWD;
  std::size_t relative_start = 0;
  if (WalkFromDirectory(d, *path, arrival)) {
    at = d.fd.get();
    relative_start = d.relative_start;
  }
  if (kept != files_.end()) {
    FileEntry& e = kept->second;
    struct stat st;
    if (::fstatat(at, RelativeName(*path, relative_start), &st, 0) == 0 && SameFile(st, e.info)) {
      e.info = FileInfoOf(st);
      e.looked_up_at = CurrentReadSequence();
      return {Share(e, std::move(*path))};
    }
    files_.erase(kept);
  }
  OpenResult result = OpenFileAt(at, std::move(*path), relative_start);
  if (result.file && result.file->info.is_regular)
    Keep(*result.file);
  return result;
}

OpenedFile OpenFileCache::Share(FileEntry& e, std::string path) {
  e.last_used = std::chrono::steady_clock::now();
  if (!e.bytes)
    e.bytes = ReadSettled(e.fd->get(), e.info.size, e.info.ctime);
  return OpenedFile{SharedFd(e.fd), std::move(path), e.info, e.bytes};
}

void OpenFileCache::Keep(const OpenedFile& file) {
  if (files_.size() >= kMaxEntries || !executor_)
    return;
  files_[file.path] = FileEntry{file.fd.shared(), file.info, nullptr, CurrentReadSequence(),
                                std::chrono::steady_clock::now()};
  ArmSweep();
}

OpenFileCache::Directory& OpenFileCache::DirectoryOf(std::string_view dir) {
  for (Directory& d : directories_) {
    if (d.dir == dir)
      return d;
  }
  Directory& d = directories_.emplace_back();
  d.dir.assign(dir);
  d.path = dir.empty() ? std::string(".") : CleanPath(dir);
  // MapToFilePath joins names under the cleaned directory: "D/name", or
  // "/name" under the root, or the name alone under ".".
  d.relative_start = d.path == "." ? 0 : d.path == "/" ? 1 : d.path.size() + 1;
  return d;
}

bool OpenFileCache::WalkFromDirectory(Directory& d, const std::string& path,
                                      std::uint64_t arrival) {
  // Not for names under the working directory, which the plain walk starts
  // from anyway, nor for a path too long for the system (whose failure the
  // walk from the directory would not see).
  if (d.relative_start == 0 || arrival == kUnknownReadSequence || path.size() >= PATH_MAX ||
      !path.starts_with(d.path))
    return false;
  if (d.fd.valid() && d.checked_at >= arrival) {
    d.last_used = std::chrono::steady_clock::now();
    return true;
  }
  // One check of the directory costs a walk of its own path: worth it only
  // for a read that asks for more than one lookup.
  bool second = d.last_arrival == arrival;
  d.last_arrival = arrival;
  return second && CheckDirectory(d);
}

bool OpenFileCache::CheckDirectory(Directory& d) {
  struct stat st;
  if (::stat(d.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    d.fd.Reset();  // the plain walk finds out what the path is
    return false;
  }
  if (!d.fd.valid() || st.st_dev != d.dev || st.st_ino != d.ino) {
    UniqueFd fd(::open(d.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat opened;
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      d.fd.Reset();  // replaced again in between
      return false;
    }
    d.fd = std::move(fd);
    d.dev = st.st_dev;
    d.ino = st.st_ino;
  }
  d.checked_at = CurrentReadSequence();
  d.last_used = std::chrono::steady_clock::now();
  ArmSweep();
  return true;
}

void OpenFileCache::ArmSweep() {
  if (sweep_armed_ || !executor_)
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
  std::erase_if(files_, [&](const auto& kv) { return now - kv.second.last_used >= kIdleClose; });
  // A directory without a descriptor holds nothing worth a timer.
  for (Directory& d : directories_) {
    if (d.fd.valid() && now - d.last_used >= kIdleClose)
      d.fd.Reset();
  }
  bool held = !files_.empty() ||
              std::ranges::any_of(directories_, [](const Directory& d) { return d.fd.valid(); });
  if (held)
    ArmSweep();
}

void OpenFileCache::shutdown() {
  files_.clear();
  directories_.clear();
  sweep_.reset();
}

}  // namespace ostrel
