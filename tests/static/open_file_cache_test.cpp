#include "static/open_file_cache.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/request.h"
#include "net/read_sequence.h"
#include "net/shard_marker.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// A shard's cache over a directory of a few files; lookups are made for
// "reads" the test counts itself.
class OpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/site";
    std::filesystem::create_directories(dir_ + "/sub");
    Write("site/a.txt", "hello");
    Write("site/sub/b.txt", "b");
    std::filesystem::create_directory_symlink("sub", dir_ + "/link");
    std::filesystem::create_symlink("loop", dir_ + "/loop");
    Write("file", "not a directory");
    asio::use_service<ShardMarker>(context_);
    cache_ = OpenFileCache::For(context_.get_executor());
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_ + "/closed", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_);
  }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  // Replaces a file by renaming a new one over it, as deployments do.
  void Replace(const std::string& name, const std::string& content) {
    Write(name + ".new", content);
    std::filesystem::rename(root_ + "/" + name + ".new", root_ + "/" + name);
  }

  // The read sequence number of a request whose head a new read completes.
  static std::uint64_t NextRead() {
    CountCompletedRead();
    return CurrentReadSequence();
  }

  static std::string Contents(const OpenResult& r) {
    if (!r.file) {
      return r.error == FileErrorKind::kNotFound       ? "not found"
             : r.error == FileErrorKind::kAccessDenied ? "access denied"
                                                       : "other";
    }
    if (r.file->info.is_dir)
      return "dir";
    std::string bytes(static_cast<std::size_t>(r.file->info.size), '\0');
    EXPECT_EQ(::pread(r.file->fd.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  std::string Get(const std::string& name, std::uint64_t arrival) {
    return Contents(cache_->Open(dir_, name, arrival));
  }

  std::string root_;
  std::string dir_;
  asio::io_context context_;
  OpenFileCache* cache_ = nullptr;
};

TEST_F(OpenFileCacheTest, AnswersAsTheUncachedOpen) {
  // The second lookup of a read walks from the route directory's own
  // descriptor: both walks give the answers of the plain open, also for
  // directories spelled in other ways and for the root directory.
  // Too long for the system from the working directory, not from the
  // route directory.
  std::string long_name = "/sub";
  while (dir_.size() + long_name.size() < PATH_MAX + 5)
    long_name += "/zzzzzzzzz";
  std::vector<std::string> names = {
      "/a.txt",
      "/",
      "/sub",
      "/link/b.txt",
      "/../a.txt",
      "/missing",
      "/a.txt/x",
      "/a\0.txt"s,
      "/loop",
      "/sub/",
      "/link",
      "/sub/missing/x",
      long_name,
      "/" + std::string(300, 'x'),
      "/a.txt/" + std::string(300, 'x'),
  };
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir_ + "/closed");
    Write("site/closed/c.txt", "c");
    std::filesystem::permissions(dir_ + "/closed", std::filesystem::perms::none);
    names.push_back("/closed/c.txt");
  }
  for (const std::string& dir : {dir_, dir_ + "/./", dir_ + "//sub/..", "/"s, root_ + "/file"}) {
    for (const std::string& name : names) {
      const std::string full = dir == "/" ? dir_ + name : name;
      SCOPED_TRACE("dir " + dir + ", name " + full.substr(0, 60));
      const std::string want = Contents(OpenUnderDir(dir, full));
      std::uint64_t arrival = NextRead();
      EXPECT_EQ(Contents(cache_->Open(dir, full, arrival)), want) << "first lookup of a read";
      std::uint64_t next = NextRead();
      EXPECT_EQ(Contents(cache_->Open(dir, dir == "/" ? dir_ + "/sub" : "/sub", next)),
                Contents(OpenUnderDir(dir, dir == "/" ? dir_ + "/sub" : "/sub")));
      EXPECT_EQ(Contents(cache_->Open(dir, full, next)), want) << "walked from the directory";
    }
  }
}

TEST_F(OpenFileCacheTest, RequestsReadBeforeALookupShareIt) {
  std::uint64_t first = NextRead();
  std::uint64_t second = NextRead();  // a request read in a later read, before the lookup
  EXPECT_EQ(Get("/a.txt", second), "hello");
  Replace("site/a.txt", "changed!");
  // Both requests were in flight at the lookup: it serves them as it found
  // the file, without looking again.
  OpenResult shared = cache_->Open(dir_, "/a.txt", first);
  ASSERT_TRUE(shared.file);
  EXPECT_EQ(shared.file->info.size, 5);
  EXPECT_EQ(Get("/a.txt", second).size(), 5u);
  // A request read after the lookup sees the change, and so does one after
  // that new lookup whose bytes came in an earlier read.
  EXPECT_EQ(Get("/a.txt", NextRead()), "changed!");
  EXPECT_EQ(Get("/a.txt", second), "changed!");
  // Changed in place, deleted, or the request's number unknown: looked up
  // again for each later request.
  Write("site/a.txt", "in place, longer");
  EXPECT_EQ(Get("/a.txt", NextRead()), "in place, longer");
  std::filesystem::remove(dir_ + "/a.txt");
  EXPECT_EQ(Get("/a.txt", NextRead()), "not found");  // not found
  Write("site/a.txt", "back");
  EXPECT_EQ(Get("/a.txt", kUnknownReadSequence), "back");
  EXPECT_EQ(Get("/a.txt", kUnknownReadSequence), "back");
}

TEST_F(OpenFileCacheTest, ReplacedRouteDirectoryIsSeen) {
  std::uint64_t arrival = NextRead();
  EXPECT_EQ(Get("/sub/b.txt", arrival), "b");
  EXPECT_EQ(Get("/a.txt", arrival), "hello");  // from the directory's descriptor
  std::filesystem::rename(dir_, root_ + "/old");
  std::filesystem::create_directory(dir_);
  Write("site/a.txt", "new site");
  arrival = NextRead();
  EXPECT_EQ(Get("/sub/b.txt", arrival), "not found");
  EXPECT_EQ(Get("/a.txt", arrival), "new site");
  // Gone altogether, or a file in its place: the plain walk's answers.
  std::filesystem::rename(dir_, root_ + "/older");
  arrival = NextRead();
  EXPECT_EQ(Get("/sub/b.txt", arrival), "not found");
  EXPECT_EQ(Get("/a.txt", arrival), "not found");
  Write("site", "a file");
  arrival = NextRead();
  EXPECT_EQ(Get("/sub/b.txt", arrival), "not found");
  EXPECT_EQ(Get("/", arrival), "a file");
}

TEST_F(OpenFileCacheTest, RelativeDirectoryFollowsTheWorkingDirectory) {
  std::filesystem::create_directories(root_ + "/other/site");
  Write("other/site/a.txt", "other");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  std::uint64_t arrival = NextRead();
  EXPECT_EQ(Contents(cache_->Open("site", "/sub", arrival)), "dir");
  EXPECT_EQ(Contents(cache_->Open("site", "/a.txt", arrival)), "hello");
  std::filesystem::current_path(root_ + "/other");
  arrival = NextRead();
  EXPECT_EQ(Contents(cache_->Open("site", "/sub", arrival)), "not found");
  EXPECT_EQ(Contents(cache_->Open("site", "/a.txt", arrival)), "other");
  std::filesystem::current_path(cwd);
}

TEST_F(OpenFileCacheTest, UnusedFilesAreClosedWithinASecondOrTwo) {
  auto held = [] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(fd.path(), ec).string().find("ostrel-cache-") !=
           std::string::npos;
    }
    return n;
  };
  std::uint64_t arrival = NextRead();
  EXPECT_EQ(Get("/sub/b.txt", arrival), "b");
  EXPECT_EQ(Get("/a.txt", arrival), "hello");
  EXPECT_EQ(cache_->size(), 2u);
  EXPECT_EQ(held(), 3);  // two files and the directory
  std::filesystem::remove(dir_ + "/a.txt");
  // The loop runs out of work once nothing is held.
  auto start = std::chrono::steady_clock::now();
  context_.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * OpenFileCache::kIdleClose);
  EXPECT_EQ(cache_->size(), 0u);
  EXPECT_EQ(held(), 0);
}

}  // namespace
}  // namespace ostrel
