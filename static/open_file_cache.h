// OpenFileCache: regular files kept open per shard, so that a file asked for
// again and again costs a stat of its path instead of an open, a stat and a
// close.
//
// A kept descriptor is used only while the path still names the same file as
// it was opened: same device, inode and change time (ctime moves with every
// write, rename, chmod and chown), and still a regular file. Anything else,
// including a failing stat, drops the entry and the file is opened anew, so
// a replaced, changed or deleted file is served as it is now, and failures
// are those of the open. A kept descriptor keeps a deleted file on disk only
// briefly: entries not used for a second are closed by a timer of the shard.
//
// Files of up to 16 KiB are also kept in memory, which spares their requests
// the read, once their last change is old enough: the kernel stamps changes
// from a coarse clock, so a write in the same tick as the previous change
// may leave the change time as it was, while one made a second or more
// later cannot. A younger file is read from its descriptor each time.
//
// One cache per shard (an Asio service of its io_context), used by that
// shard's thread only.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "static/file_system.h"

namespace ostrel {

class OpenFileCache : public asio::execution_context::service {
 public:
  using key_type = OpenFileCache;
  static inline asio::execution_context::id id;

  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::chrono::seconds kIdleClose{1};
  static constexpr std::int64_t kMaxBytesInMemory = 16 * 1024;

  explicit OpenFileCache(asio::execution_context& context) : service(context) {}
  ~OpenFileCache() override;

  // The cache of the shard `ex` runs on; null on a context that is not a
  // shard's (whose life the sweep timer must not extend).
  static OpenFileCache* For(const asio::any_io_executor& ex);

  // The kept file for `path` if it is still the file at `path`, with its
  // current size and modification time, and its bytes when they are kept
  // (its `path` is left to the caller).
  std::optional<OpenedFile> Find(const std::string& path);
  // Keeps `file` (a regular file just opened) for later requests; sets its
  // bytes when they are kept too.
  void Keep(OpenedFile& file);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const UniqueFd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    std::shared_ptr<const std::string> bytes;
    std::chrono::steady_clock::time_point last_used;
  };

  void shutdown() override;
  void ArmSweep();
  void Sweep();

  // Counts destroyed caches, so that a thread's remembered answer of For()
  // is dropped once any cache has gone.
  static inline std::atomic<std::uint64_t> destroyed_{0};

  asio::any_io_executor executor_;
  std::unordered_map<std::string, Entry> entries_;
  std::unique_ptr<asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
};

}  // namespace ostrel
