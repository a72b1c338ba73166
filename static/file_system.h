// The file system as the directory handler uses it: mapping request paths
// to paths under the served directory, opening read-only, metadata, listing
// a directory, and classifying failures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "static/conditional.h"
#include "static/listing.h"

namespace ostrel {

// The last element of `path`, trailing slashes ignored: "/" for a path of
// slashes only, "." for "".
std::string_view PathBase(std::string_view path);

// Whether `element` may name a file on this host. Linux file names hold any
// byte but "/" and NUL; a NUL would cut the name short when it reaches the
// system, so it is refused.
bool IsPlainFileName(std::string_view element);

// The path of the request name `name` under `dir`: "/" + name cleaned, its
// leading "/" dropped ("." when nothing is left) and joined under `dir` with
// the result cleaned again. The cleaning keeps the result inside `dir`:
// ".." never climbs above it, and a backslash is an ordinary name byte.
// Returns nullopt when an element of the result is not a plain file name.
std::optional<std::string> MapToFilePath(std::string_view dir, std::string_view name);

enum class FileErrorKind { kNotFound, kAccessDenied, kOther };

// ENOENT and ENOTDIR are not-found, EACCES and EPERM access-denied.
FileErrorKind ClassifyErrno(int err);

// Owns a file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// A descriptor that requests and the open-file cache may share: closed when
// the last holder lets go, so that a request in flight keeps its file.
class SharedFd {
 public:
  SharedFd() = default;
  explicit SharedFd(int fd) : fd_(std::make_shared<const UniqueFd>(fd)) {}
  SharedFd(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}

  int get() const { return fd_ ? fd_->get() : -1; }
  bool valid() const { return get() >= 0; }
  const std::shared_ptr<const UniqueFd>& shared() const { return fd_; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

struct FileInfo {
  std::int64_t size = 0;
  ModTime mtime;
  bool is_dir = false;
  bool is_regular = false;
  // Which file this is, and when its metadata last changed: what tells a
  // kept descriptor from a replaced or changed file.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
};

struct OpenedFile {
  SharedFd fd;
  std::string path;  // the path opened
  FileInfo info;
  // The whole file, when the open-file cache holds it in memory.
  std::shared_ptr<const std::string> bytes;
};

// Opens `name` under `dir` read-only (following symbolic links) and reads
// its metadata. A failure that is neither not-found nor access-denied walks
// the leading elements of the path: one that is not a directory makes the
// failure not-found; one whose metadata cannot be read keeps the failure.
struct OpenResult {
  std::optional<OpenedFile> file;
  FileErrorKind error = FileErrorKind::kOther;  // when `file` is empty
};
OpenResult OpenUnderDir(std::string_view dir, std::string_view name);

// The same open of `path` (a result of MapToFilePath), walking from the open
// directory `dir_fd` that the first `relative_start` bytes of `path` name
// (AT_FDCWD and 0: from the working directory). The rest of `path` after them
// is the name opened under `dir_fd` ("." when nothing is left); failures are
// classified as OpenUnderDir's are, by `path`.
OpenResult OpenFileAt(int dir_fd, std::string path, std::size_t relative_start);

// The name that OpenFileAt opens under its directory.
const char* RelativeName(const std::string& path, std::size_t relative_start);

// The metadata of a stat result.
FileInfo FileInfoOf(const struct stat& st);

// Lists the entries of the open directory `dir_fd` ("." and ".." left out),
// in the order the system gives them. `path` names the directory in errors.
Result<std::vector<ListingEntry>> ReadDirectory(int dir_fd, std::string_view path);

}  // namespace ostrel
