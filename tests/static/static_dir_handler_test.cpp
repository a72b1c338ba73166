// The handler's decisions (which status, which headers, which bytes),
// through the real response writer over a framer that keeps what it is
// handed.
#include "static/static_dir_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "static/media_types.h"
#include "tests/support/memory_writer.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// What one call produced, kept apart from the response object, which ends with ServeOnce.
struct Answer {
  int status = 0;
  HeaderMap header;
  std::string body;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The parts of a request the handler is given. The path is set in its decoded form, so it may hold
// a space or a NUL byte.
struct Call {
  std::string method;
  std::string path;
  std::string query;
  Fields headers;
};

Call At(std::string path, std::string query = "") {
  return {"GET", std::move(path), std::move(query), {}};
}
Call With(std::string path, Fields headers, std::string method = "GET") {
  return {std::move(method), std::move(path), "", std::move(headers)};
}

// Runs one request to its end on an event loop of its own. The request is filled in field by field
// and not parsed, so tests can pass paths that lack the first slash or hold odd bytes.
Answer ServeOnce(StaticDirHandler& handler, const Call& call) {
  asio::io_context io;
  Request request;
  request.method = call.method;
  request.url.path = call.path;
  request.url.raw_query = call.query;
  for (const auto& [name, value] : call.headers)
    request.header.Add(name, value);
  RequestContext context;
  testing::MemoryResponse response(context, call.method == "HEAD");
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // lives until run() returns. Finish comes after Serve, so the response is complete before its
  // fields are read.
  auto serve = [&]() -> asio::awaitable<void> {
    co_await handler.Serve(request, response.writer());
    co_await response.Finish();
  };
  // Rethrowing here carries an exception out of run() and into the test; dropped, it would look
  // like an empty answer.
  asio::co_spawn(io, serve(), [](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
  });
  io.run();
  return {response.status, response.head, response.body};
}

// 1000000000 seconds after the Unix epoch, the time SetUp gives to some of the files.
constexpr const char* kMtimeText = "Sun, 09 Sep 2001 01:46:40 GMT";

// Builds a small tree and serves it from its top, so request paths start with "/static" or
// "/list".
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ostrel-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Mkdir("static");
    Write("static/a.txt", "0123456789");
    Mkdir("static/sub");
    Write("static/sub/x.txt", "x");
    Mkdir("static/site");
    Write("static/site/index.html", "<p>hi</p>");
    Write("static/notes", "%PDF-1.4 not really");
    Write("static/README", "plain words\n");
    Write("static/page.HTML", "x");
    Write("static/empty", "");
    ASSERT_EQ(::mkfifo((root_ + "/static/pipe").c_str(), 0600), 0);
    Mkdir("list");
    for (const char* name : {"b", "B", "a", "a&b\"c", "x:y"})
      Write("list/"s + name, "");
    Mkdir("list/docs");
    std::filesystem::create_directory_symlink("docs", root_ + "/list/link");
    // Times are set last because adding an entry to "list" would change that directory's
    // modification time again.
    for (const char* name : {"static/a.txt", "static/site/index.html", "list"}) {
      // Access time first, then modification time. The extra half second cannot be expressed in an
      // HTTP date, so it shows whether comparisons work in whole seconds.
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 500000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + name).c_str(), times, 0), 0);
    }
    handler_ = std::make_unique<StaticDirHandler>(root_, &types_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Makes one level only, so a parent has to be created before its children.
  void Mkdir(const std::string& name) { std::filesystem::create_directory(root_ + "/" + name); }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the next step.
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  Answer Get(const Call& call) { return ServeOnce(*handler_, call); }

  std::string root_;
  // Declared before handler_, which gets a pointer to it, so the table is destroyed after the
  // handler.
  MediaTypeTable types_{std::vector<std::string>{}};  // the built-in rows only
  std::unique_ptr<StaticDirHandler> handler_;
};

TEST_F(HandlerTest, RedirectsAndErrors) {
  struct Case {
    Call call;
    int status;
    std::string location_or_body;
  };
  // Locations are relative to the request path: "../a.txt" from "/static/a.txt/" leads to
  // "/static/a.txt". A path ending in "/index.html" is redirected even where nothing exists, as
  // under "nowhere". "/../../etc/passwd" stays below the route directory and finds no file there.
  // The s suffix keeps the NUL byte, at which the literal would otherwise end.
  const std::vector<Case> cases = {
      {At("/static/sub"), 301, "sub/"},
      {At("/static/sub", "x=1"), 301, "sub/?x=1"},
      {At("/static/a.txt/"), 301, "../a.txt"},
      {At("/static/a.txt/", "q"), 301, "../a.txt?q"},
      {At("/static/sub/index.html"), 301, "./"},
      {At("/static/site/index.html"), 301, "./"},
      {At("/static/nowhere/index.html", "a=b"), 301, "./?a=b"},
      {At("/static/a b/"), 404, "404 page not found\n"},
      {At("/static/missing.txt"), 404, "404 page not found\n"},
      {At("/static/a.txt/x"), 404, "404 page not found\n"},
      {At("/../../etc/passwd"), 404, "404 page not found\n"},
      {At("/static/..\\a.txt"), 404, "404 page not found\n"},
      {At("/static/a\0.txt"s), 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.call.path + " query " + c.call.query);
    Answer a = Get(c.call);
    EXPECT_EQ(a.status, c.status);
    // For a redirect the last column is the Location and the body is empty; for the errors it is
    // the body itself.
    if (c.status == 301) {
      EXPECT_EQ(a.header.Get("Location"), c.location_or_body);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.body, c.location_or_body);
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The handler cleans paths by itself: ".." stops at the route directory, and a missing first slash
// makes no difference.
TEST_F(HandlerTest, PathsAreCleanedInsideTheDirectory) {
  for (const char* path : {"/../static/a.txt", "static/a.txt", "//static/./sub/../a.txt"}) {
    SCOPED_TRACE(path);
    Answer a = Get(At(path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0123456789");
  }
}

// With a file as the route directory, "/" is a server error with a text of its own, while a name
// below it is simply not found.
TEST_F(HandlerTest, RouteDirectoryNamingAFile) {
  StaticDirHandler handler(root_ + "/static/a.txt", &types_);
  Answer a = ServeOnce(handler, At("/"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(ServeOnce(handler, At("/x")).status, 404);
}

TEST_F(HandlerTest, FileAnswerAndHead) {
  Answer get = Get(At("/static/a.txt"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "0123456789");
  EXPECT_EQ(get.header.Get("Content-Length"), "10");
  EXPECT_EQ(get.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(get.header.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(get.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // HEAD has to announce the same fields as GET, including the length of the body it leaves out.
  Answer head = Get(With("/static/a.txt", {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"Content-Length", "Accept-Ranges", "Last-Modified", "Content-Type"}) {
    EXPECT_EQ(head.header.Get(name), get.header.Get(name)) << name;
  }
}

TEST_F(HandlerTest, MediaTypes) {
  struct Case {
    std::string path, type;
  };
  // "notes" and "README" have no extension, so their first bytes decide; "%PDF-" makes the first a
  // PDF. "page.HTML" is typed by its extension in any case, as its content "x" alone would not
  // suggest HTML.
  const std::vector<Case> cases = {
      {"/static/notes", "application/pdf"},
      {"/static/README", "text/plain; charset=utf-8"},
      {"/static/page.HTML", "text/html; charset=utf-8"},
      {"/static/empty", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Get(At(c.path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
  }
  // After sniffing, the body still starts at the first byte.
  EXPECT_EQ(Get(At("/static/notes")).body, "%PDF-1.4 not really");
}

// Nobody writes to the pipe. A plain blocking open for reading would wait for a writer, so this
// test would hang if the handler opened it that way.
TEST_F(HandlerTest, FifoCannotSeekBack) {
  Answer a = Get(At("/static/pipe"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "seeker can't seek\n");
}

// SetUp dates index.html but not its directory, so the Last-Modified seen here must come from the
// file.
TEST_F(HandlerTest, IndexFile) {
  Answer a = Get(At("/static/site/"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>hi</p>");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header.Get("Content-Length"), "9");
}

// Without an index file the directory is listed. "link" points to a directory but is shown without
// a slash, unlike "docs/".
TEST_F(HandlerTest, DirectoryListing) {
  Answer a = Get(At("/list/"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Last-Modified"), kMtimeText);
  // No length is announced for a listing, in contrast to file answers.
  EXPECT_FALSE(a.header.Has("Content-Length"));
  EXPECT_EQ(a.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a\">a</a>\n"
            "<a href=\"a&amp;b%22c\">a&amp;b&#34;c</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");

  // The given date is later than the directory's time, so nothing is listed. This 304 has no
  // Last-Modified, while the one for a file keeps it.
  Answer not_modified =
      Get(With("/list/", {{"If-Modified-Since", "Fri, 01 Jan 2038 00:00:00 GMT"}}));
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_FALSE(not_modified.header.Has("Last-Modified"));
}

TEST_F(HandlerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string content_length;  // "" when the handler leaves it to the writer
    std::string body;
  };
  // Both ends of a range count, so 0-4 is five bytes. "-3" means the last three, 10 - 3 = 7 up to
  // 9, and "-20" is cut to the whole file but stays a 206. The pair 0-5,3-9 asks for 6 + 7 = 13
  // bytes of a 10-byte file and gets the plain file. A range outside the file names the real size
  // in Content-Range; a malformed one does not, and one bad part spoils the list.
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "bytes 0-4/10", "5", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "5", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "3", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", "10", "0123456789"},
      {"bytes=0-5,3-9", 200, "", "10", "0123456789"},
      {"bytes=", 200, "", "10", "0123456789"},
      {"bytes=20-30", 416, "bytes */10", "", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "", "invalid range\n"},
      {"items=0-1", 416, "", "", "invalid range\n"},
      {"bytes=0-1,x", 416, "", "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("range: " + c.range);
    Answer a = Get(With("/static/a.txt", {{"Range", c.range}}));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.header.Get("Content-Length"), c.content_length);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Last-Modified"), kMtimeText);
    // The error text replaces the file, so its type is plain text and ranges are no longer
    // offered.
    if (c.status == 416) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(a.header.Has("Accept-Ranges"));
    }
  }
  // An empty file ignores the range: the same "20-30" that gives 416 above is answered here with
  // 200 and no bytes.
  Answer empty = Get(With("/static/empty", {{"Range", "bytes=20-30"}}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.Get("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(HandlerTest, MultipartRanges) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // Asks for the first and the last byte, "0" and "9", which do not touch and so come as two
    // parts.
    Answer a = Get(With("/static/a.txt", {{"Range", "bytes=0-0,-1"}}, method));
    EXPECT_EQ(a.status, 206);
    const std::string prefix = "multipart/byteranges; boundary=";
    std::string type(a.header.Get("Content-Type"));
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The boundary differs between answers, so the expected body is built from the one just
    // received.
    const std::string body = "--" + boundary +
                             "\r\nContent-Range: bytes 0-0/10\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n0\r\n--" +
                             boundary +
                             "\r\nContent-Range: bytes 9-9/10\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n9\r\n--" +
                             boundary + "--\r\n";
    // Checked for HEAD too: the length is that of the full multipart body, although none is sent.
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(a.body, method == "GET"s ? body : "");
    // Each part names its own range, so the head has none.
    EXPECT_FALSE(a.header.Has("Content-Range"));
  }
}

TEST_F(HandlerTest, Preconditions) {
  struct Case {
    std::string name;
    Call call;
    int status;
  };
  const std::string file = "/static/a.txt";
  // An equal date gives 304 although the file is half a second newer. If-None-Match "*" matches
  // the existing file, which means 304 for GET but 412 for PUT. No tag matches "x", so If-Match
  // fails with 412, while If-Range only drops the range and sends the whole file. With the
  // matching date the range holds and gives 206.
  const std::vector<Case> cases = {
      {"if-modified-since equal", With(file, {{"If-Modified-Since", kMtimeText}}), 304},
      {"if-modified-since on POST", With(file, {{"If-Modified-Since", kMtimeText}}, "POST"), 200},
      {"if-none-match star", With(file, {{"If-None-Match", "*"}}), 304},
      {"if-none-match star PUT", With(file, {{"If-None-Match", "*"}}, "PUT"), 412},
      {"if-match tag", With(file, {{"If-Match", "\"x\""}}), 412},
      {"if-match star", With(file, {{"If-Match", "*"}}), 200},
      {"if-range tag", With(file, {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}), 200},
      {"if-range date", With(file, {{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}), 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.call);
    EXPECT_EQ(a.status, c.status);
    // Last-Modified is present whatever the outcome, also on 304 and 412.
    EXPECT_EQ(a.header.Get("Last-Modified"), kMtimeText);
    // These answers carry no content, so the fields that describe it must be gone as well.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.header.Has("Content-Type"));
      EXPECT_FALSE(a.header.Has("Content-Length"));
      EXPECT_FALSE(a.header.Has("Accept-Ranges"));
    }
  }
}

}  // namespace
}  // namespace ostrel
