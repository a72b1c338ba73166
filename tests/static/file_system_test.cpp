/*
 * Checks the steps from a request path to an open file: the path is cleaned as text, joined below
 * a configured directory and opened, and failures are sorted into a few kinds. The text functions
 * and ClassifyErrno are tested without files. The fixture tests build a small tree in a temporary
 * directory and go through OpenUnderDir, whose descriptor and path are then handed to
 * ReadDirectory. Symbolic links are followed on open, so staying inside the directory concerns
 * dot-dot elements in the name.
 */
#include "static/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using namespace std::string_literals;

// Cleaning works on the text alone and treats rooted and relative paths differently. In /a/../../x
// the first dot-dot cancels a, the second has nothing above the root to remove and is dropped,
// leaving /x. In a/b/../../../c the third one is kept, giving ../c.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {".", "."},
      {"./", "."},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/a/../../x", "/x"},
      {"/a/b/../../../../c", "/c"},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"../../a", "../../a"},
      {"/...", "/..."},
      {"/.a/..b/a..", "/.a/..b/a.."},
      {"/a\\..\\..\\b", "/a\\..\\..\\b"},  // a backslash is a name byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path: " + c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
    // IsCleanPath has to say yes exactly when CleanPath would change nothing, and cleaning a
    // second time must change nothing either.
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.out);
    EXPECT_TRUE(IsCleanPath(c.out));
  }
}

// Trailing slashes are dropped, but the path is not cleaned first: /a/. gives a dot, not a.
TEST(PathBaseTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/static/sub", "sub"}, {"/static/a.txt/", "a.txt"},
      {"/a.txt//", "a.txt"},  {"/", "/"},
      {"///", "/"},           {"", "."},
      {"/a/.", "."},          {"x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path: " + c.in);
    EXPECT_EQ(PathBase(c.in), c.out);
  }
}

// The name is cleaned as if rooted before it is joined, with or without a leading slash, so
// dot-dot climbs no higher than dir. A NUL byte that survives cleaning gives nullopt, since a C
// path would end there; one in an element cancelled by a dot-dot is gone by then.
TEST(MapToFilePathTest, StaysInsideTheDirectory) {
  struct Case {
    std::string dir, name;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/srv/www", "/", "/srv/www"},
      {"/srv/www", "/a.txt", "/srv/www/a.txt"},
      {"/srv/www", "a/b", "/srv/www/a/b"},
      {"/srv/www", "/../etc/passwd", "/srv/www/etc/passwd"},
      {"/srv/www", "/a/../../x", "/srv/www/x"},
      {"/srv/www", "/a/../../../etc", "/srv/www/etc"},  // decoded "%2e%2e" and "%2f"
      {"/srv/www", "/..\\..\\etc\\passwd", "/srv/www/..\\..\\etc\\passwd"},
      {"/srv/www", "/a%2f..%2f..", "/srv/www/a%2f..%2f.."},  // still escaped: just a name
      {"/srv/www/", "/x", "/srv/www/x"},
      {"site", "/x", "site/x"},
      {"./site/", "/", "site"},
      {"../site", "/../x", "../site/x"},
      {".", "/", "."},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "/", "/"},
      {"", "/../a", "a"},
      {"/srv//www/./", "/../a", "/srv/www/a"},
      {"/srv/www/..", "/a", "/srv/a"},  // the configured directory is cleaned as a whole
      {"/srv/www", "/a\0b"s, std::nullopt},
      {"/srv/www", "/a\0/../b"s, "/srv/www/b"},  // checked after cleaning
      {"/srv\0www"s, "/a", std::nullopt},
      {"/srv/www", "\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dir " + c.dir + " name " + c.name);
    EXPECT_EQ(MapToFilePath(c.dir, c.name), c.path);
  }
}

// Using a file as a directory gives ENOTDIR, which to a client is the same as a missing path.
// Running out of descriptors or hitting a link loop does not mean that the path is missing, so
// those are kOther.
TEST(ClassifyErrnoTest, Kinds) {
  EXPECT_EQ(ClassifyErrno(ENOENT), FileErrorKind::kNotFound);
  EXPECT_EQ(ClassifyErrno(ENOTDIR), FileErrorKind::kNotFound);
  EXPECT_EQ(ClassifyErrno(EACCES), FileErrorKind::kAccessDenied);
  EXPECT_EQ(ClassifyErrno(EPERM), FileErrorKind::kAccessDenied);
  EXPECT_EQ(ClassifyErrno(ENAMETOOLONG), FileErrorKind::kOther);
  EXPECT_EQ(ClassifyErrno(EMFILE), FileErrorKind::kOther);
  EXPECT_EQ(ClassifyErrno(ELOOP), FileErrorKind::kOther);
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ostrel-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Write("a.txt", "hello");
    Write("back\\slash", "bs");
    std::filesystem::create_directory(root_ + "/sub");
    Write("sub/b.txt", "b");
    std::filesystem::create_directory_symlink("sub", root_ + "/link");
    std::filesystem::create_symlink("loop", root_ + "/loop");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a later step opens it.
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }

  std::string root_;
};

TEST_F(FileSystemTest, OpenUnderDir) {
  struct Case {
    std::string name;
    std::string outcome;  // "file N" (size), "dir", or the error kind
  };
  // The two long names show which error comes first. A 300-byte element is over the usual 255-byte
  // limit and gives ENAMETOOLONG, but below /a.txt the lookup already stops at the file with
  // ENOTDIR.
  const std::vector<Case> cases = {
      {"/a.txt", "file 5"},
      {"/", "dir"},
      {"/sub", "dir"},
      {"/link/b.txt", "file 1"},  // symbolic links are followed
      {"/back\\slash", "file 2"},
      {"/../a.txt", "file 5"},
      {"/../../../../../../a.txt", "file 5"},
      {"/../../../../etc/passwd", "not found"},
      {"/missing", "not found"},
      {"/a.txt/x", "not found"},  // a leading element is a file
      {"/a\0.txt"s, "other"},
      {"/loop", "other"},  // too many levels of symbolic links
      {"/" + std::string(300, 'x'), "other"},
      {"/a.txt/" + std::string(300, 'x'), "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    OpenResult r = OpenUnderDir(root_, c.name);
    std::string got;
    if (r.file) {
      EXPECT_TRUE(r.file->fd.valid());
      got = r.file->info.is_dir ? "dir" : "file " + std::to_string(r.file->info.size);
    } else {
      got = r.error == FileErrorKind::kNotFound       ? "not found"
            : r.error == FileErrorKind::kAccessDenied ? "access denied"
                                                      : "other";
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST_F(FileSystemTest, ModificationTimeWithNanoseconds) {
  // The first element is the access time, the second the modification time; their different
  // nanoseconds would reveal a mix-up.
  struct timespec times[2] = {{1000000000, 5}, {1000000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0), 0);
  OpenResult r = OpenUnderDir(root_, "/a.txt");
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->info.mtime.seconds, 1000000000);
  EXPECT_EQ(r.file->info.mtime.nanos, 500000000);
  EXPECT_EQ(r.file->path, root_ + "/a.txt");
}

TEST_F(FileSystemTest, AccessDenied) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  // TearDown can still remove the file, as that depends on the directory's permissions and not on
  // the file's mode.
  ASSERT_EQ(::chmod((root_ + "/a.txt").c_str(), 0), 0);
  EXPECT_EQ(OpenUnderDir(root_, "/a.txt").error, FileErrorKind::kAccessDenied);
}

TEST_F(FileSystemTest, ReadDirectoryMarksDirectoriesAndLinks) {
  OpenResult dir = OpenUnderDir(root_, "/");
  ASSERT_TRUE(dir.file);
  Result<std::vector<ListingEntry>> entries = ReadDirectory(dir.file->fd.get(), dir.file->path);
  ASSERT_TRUE(entries.ok());
  // Directory order is unspecified, so sort before comparing.
  std::sort(entries->begin(), entries->end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::vector<std::string> got;
  for (const ListingEntry& e : *entries) {
    got.push_back(e.name + (e.is_dir ? " dir" : "") + (e.is_symlink ? " link" : ""));
  }
  // An entry describes the link and not its target: link leads to a directory but comes out
  // without the dir mark.
  EXPECT_EQ(
      got, (std::vector<std::string>{"a.txt", "back\\slash", "link link", "loop link", "sub dir"}));
  // The directory's own descriptor is left open and usable.
  EXPECT_TRUE(ReadDirectory(dir.file->fd.get(), dir.file->path).ok());
}

TEST_F(FileSystemTest, ReadDirectoryFailsOnAFile) {
  OpenResult file = OpenUnderDir(root_, "/a.txt");
  ASSERT_TRUE(file.file);
  // The path serves for the error text; the descriptor decides what is read, so x need not exist.
  Result<std::vector<ListingEntry>> entries = ReadDirectory(file.file->fd.get(), "x");
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().text(), "readdir x: Not a directory");
}

}  // namespace
}  // namespace ostrel
