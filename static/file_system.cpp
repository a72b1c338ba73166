#include "static/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel {

std::string_view PathBase(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 0 && path.back() == '/')
    path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  if (path.empty())
    return "/";
  return path;
}

bool IsPlainFileName(std::string_view element) {
  return element.find('\0') == std::string_view::npos;
}

std::optional<std::string> MapToFilePath(std::string_view dir, std::string_view name) {
  std::string path;
  if (dir.empty() || dir == ".") {
    // The cleaned name alone, without its leading "/".
    AppendCleaned(path, name, true);
    path.erase(0, 1);
    if (path.empty())
      path.push_back('.');
  } else if (IsCleanPath(dir)) {
    // A clean directory followed by a clean rooted name is already clean.
    path.reserve(dir.size() + name.size() + 1);
    if (dir != "/")
      path.append(dir);
    std::size_t base = path.size();
    AppendCleaned(path, name, true);
    if (path.size() == base + 1 && base > 0)
      path.pop_back();  // the name was the root
  } else {
    std::string joined(dir);
    joined.push_back('/');
    AppendCleaned(joined, name, true);
    path = CleanPath(joined);
  }
  // Elements are separated by "/", which no element can hold: checking the
  // whole path checks every element (and keeps a NUL from cutting it short).
  if (!IsPlainFileName(path))
    return std::nullopt;
  return path;
}

FileErrorKind ClassifyErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FileErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return FileErrorKind::kAccessDenied;
    default:
      return FileErrorKind::kOther;
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

namespace {

// After an open failure of another kind than not-found or access-denied:
// a leading element that is not a directory means the file cannot exist.
FileErrorKind WalkLeadingElements(const std::string& path, FileErrorKind original) {
  std::string prefix;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' || path[i - 1] == '/')
      continue;
    prefix.assign(path, 0, i);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0)
      return original;
    if (!S_ISDIR(st.st_mode))
      return FileErrorKind::kNotFound;
  }
  return original;
}

}  // namespace

const char* RelativeName(const std::string& path, std::size_t relative_start) {
  return relative_start < path.size() ? path.c_str() + relative_start : ".";
}

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.ctime = st.st_ctim;
  return info;
}

OpenResult OpenFileAt(int dir_fd, std::string path, std::size_t relative_start) {
  OpenResult result;
  // O_NONBLOCK keeps a FIFO from stalling the open until a writer comes; it
  // changes nothing for regular files and directories.
  int fd = ::openat(dir_fd, RelativeName(path, relative_start), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    FileErrorKind kind = ClassifyErrno(errno);
    if (kind == FileErrorKind::kOther)
      kind = WalkLeadingElements(path, kind);
    result.error = kind;
    return result;
  }
  SharedFd shared(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.error = ClassifyErrno(errno);
    return result;
  }
  result.file = OpenedFile{std::move(shared), std::move(path), FileInfoOf(st), nullptr};
  return result;
}

OpenResult OpenUnderDir(std::string_view dir, std::string_view name) {
  std::optional<std::string> path = MapToFilePath(dir, name);
  if (!path)
    return {};  // kOther
  return OpenFileAt(AT_FDCWD, std::move(*path), 0);
}

Result<std::vector<ListingEntry>> ReadDirectory(int dir_fd, std::string_view path) {
  auto failure = [path](int err) {
    std::string text = "readdir ";
    text.append(path);
    text.append(": ");
    text.append(std::strerror(err));
    return Error(std::move(text));
  };
  // A descriptor of its own: closedir closes it, and the caller's stays open.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0)
    return failure(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return failure(err);
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};

  std::vector<ListingEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0)
        return failure(errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..")
      continue;
    ListingEntry e;
    e.name.assign(name);
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_symlink = type == DT_LNK;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace ostrel
