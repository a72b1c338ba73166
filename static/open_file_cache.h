// OpenFileCache: the file lookups of one shard, shared by the requests in
// flight together, and the regular files it keeps open between requests.
//
// Shared lookups. A lookup (an open and stat of a path, or a stat that
// confirms a kept descriptor) is made while the shard's read sequence
// (net/read_sequence.h) stands at some number N. Every request whose head was
// complete by then (`Request::read_sequence` at most N) was already in flight,
// so the lookup shows the file as it was at a moment of that request's life
// and may serve it without another system call: the streams of one HTTP/2
// read, pipelined requests, or requests of connections whose reads all
// completed before the first of them was served, share one lookup. A
// request read later has a higher number and makes its own lookup, so it
// sees every change made before it arrived; nothing is served from a state
// older than the request.
//
// Kept descriptors. A kept descriptor serves a later request only after a
// stat of its path shows the same device, inode and change time (ctime moves
// with every write, rename, chmod and chown) and still a regular file.
// Anything else, including a failing stat, drops the entry and the file is
// opened anew, so a replaced, changed or deleted file is served as it is now,
// and failures are those of the open.
//
// Shorter walks. When two requests of one read look up files under the same
// route directory, the second one checks that the directory's path still
// names the directory held open, and the lookups of that read then walk from
// it (fewer path elements per lookup). A lookup for a later request needs a
// new check, so a replaced directory is seen as a replaced file is.
//
// Lifetime. Entries not used for a second are closed by a timer of the
// shard, so a kept descriptor keeps a deleted file on disk only briefly, and
// an idle shard soon holds none. (What may serve a request is decided by the
// read sequence; how long an unused descriptor stays open is a matter of
// time: a job queued after every turn of the loop instead would keep the
// loop polling while anything is kept, and one that lets go at the first
// turn without requests reopens the files at every lull of the clients.)
//
// Small files in memory. Files of up to 16 KiB that are asked for again are
// also kept in memory, which spares their requests the read, once their last
// change is old enough: the kernel stamps changes from a coarse clock, so a
// write in the same tick as the previous change may leave the change time as
// it was, while one made a second or more later cannot. A younger file is
// read from its descriptor each time.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  // OpenUnderDir(dir, name) for a request whose read sequence number is
  // `arrival`, with the same answers: from a lookup that may serve the
  // request, or from a kept descriptor the path still names, or opened (and
  // kept, when it is a regular file).
  OpenResult Open(std::string_view dir, std::string_view name, std::uint64_t arrival);

  std::size_t size() const { return files_.size(); }

 private:
  struct FileEntry {
    std::shared_ptr<const UniqueFd> fd;
    FileInfo info;  // as the last lookup found it
    std::shared_ptr<const std::string> bytes;
    std::uint64_t looked_up_at = 0;  // the read sequence at that lookup
    std::chrono::steady_clock::time_point last_used;
  };
  // A route directory held open, for walks that start there.
  struct Directory {
    std::string dir;             // as configured
    std::string path;            // cleaned: what the file paths under it start with
    std::size_t relative_start;  // where the name under it starts in a file's path
    UniqueFd fd;                 // O_PATH; valid when a check found the directory
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t checked_at = 0;  // the read sequence at that check
    std::uint64_t last_arrival = 0;
    std::chrono::steady_clock::time_point last_used;
  };

  Directory& DirectoryOf(std::string_view dir);
  // Whether a lookup of `path` for `arrival` may walk from `d.fd` (see the
  // header comment); checks the directory when it is the second lookup for
  // the same read.
  bool WalkFromDirectory(Directory& d, const std::string& path, std::uint64_t arrival);
  bool CheckDirectory(Directory& d);
  OpenedFile Share(FileEntry& e, std::string path);
  void Keep(const OpenedFile& file);
  void ArmSweep();
  void Sweep();
  void shutdown() override;

  // Counts destroyed caches, so that a thread's remembered answer of For()
  // is dropped once any cache has gone.
  static inline std::atomic<std::uint64_t> destroyed_{0};

  asio::any_io_executor executor_;
  std::unordered_map<std::string, FileEntry> files_;
  std::vector<Directory> directories_;
  std::unique_ptr<asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
};

}  // namespace ostrel
