/*
 * Answers a request with a file, a directory listing, a redirect or an error from one local
 * directory. Serve settles redirects that need no lookup, opens the cleaned path through the
 * shard's cache or directly when there is none, then compares the trailing slash of the URL with
 * what was found. A directory is swapped for its index page if that opens; the result goes to
 * ServeDirectory or ServeContent. ServeContent runs preconditions, media type and range planning
 * in that order. Headers must be complete before WriteStatus, so checks that can change the status
 * come before it.
 */
#include "static/static_dir_handler.h"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "static/byte_ranges.h"
#include "static/conditional.h"
#include "static/file_system.h"
#include "static/listing.h"
#include "static/media_types.h"
#include "static/open_file_cache.h"

namespace ostrel {

using namespace std::string_view_literals;
namespace {

constexpr std::size_t kSniffLen = 512;

// A relative redirect; the location is the decoded path text as it is, with
// the raw query appended.
asio::awaitable<void> Redirect(const Request& request, ResponseWriter& w,
                               std::string_view location) {
  // The location "../a.txt" with the raw query "v=1" becomes "../a.txt?v=1"; an empty query adds
  // no question mark.
  std::string value(location);
  if (!request.url.raw_query.empty()) {
    value.push_back('?');
    value.append(request.url.raw_query);
  }
  w.Header().SetCanonical("Location", value);
  co_await w.WriteStatus(301);
}

asio::awaitable<void> WriteOpenError(ResponseWriter& w, FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::kNotFound:
      co_await WriteTextError(w, "404 page not found", 404);
      break;
    case FileErrorKind::kAccessDenied:
      co_await WriteTextError(w, "403 Forbidden", 403);
      break;
    case FileErrorKind::kOther:
      co_await WriteTextError(w, "500 Internal Server Error", 500);
      break;
  }
}

// Removes the headers that describe a body, as a 304 has none. Last-Modified is left alone:
// ServeContent sets it before coming here, while ServeDirectory comes here before setting it.
asio::awaitable<void> WriteNotModified(ResponseWriter& w) {
  HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  co_await w.WriteStatus(304);
}

// A plain function rather than a coroutine: it cannot be suspended between filling the thread's
// buffer and handing it over, so two requests on one thread cannot mix their texts.
void SetLastModified(ResponseWriter& w, ModTime mtime) {
  // Formatted into the thread's buffer, which keeps its capacity: the header
  // map copies the value at once.
  thread_local std::string text;
  text.clear();
  AppendLastModified(text, mtime);
  // When AppendLastModified adds nothing, the header is left out instead of being sent empty.
  if (!text.empty())
    w.Header().SetCanonical("Last-Modified", text);
}

// Gives texts such as "seek /srv/a.txt: Invalid argument". The error number is passed by value, so
// the appends here cannot change it before strerror reads it.
std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(std::strerror(err));
  return text;
}

// Detects the media type from the first kSniffLen bytes (fewer at the end of
// the file or on a read failure): the bytes kept in memory, or read at
// offset 0 without moving the descriptor's offset, which other requests may
// share. Returns "" for a file that cannot seek (a FIFO).
std::string_view SniffFile(const OpenedFile& file) {
  if (file.bytes)
    return SniffMediaType(std::span<const char>(file.bytes->data(), file.bytes->size()));
  const int fd = file.fd.get();
  char buf[kSniffLen];
  std::size_t have = 0;
  // One pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. For a 200-byte file the first call returns 200, the second asks for 312 bytes at offset
  // 200 and gets 0, and 200 bytes are sniffed.
  while (have < kSniffLen) {
    ssize_t n = ::pread(fd, buf + have, kSniffLen - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR)
      continue;
    // Must be tested before the general exit below, or a FIFO would be sniffed like an empty file.
    // ServeContent turns the empty result into a 500.
    if (n < 0 && errno == ESPIPE)
      return {};
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  return SniffMediaType(std::span<const char>(buf, have));
}

// Writes `range` of the file: from the bytes the open-file cache keeps when
// it has them (they live as long as `file`), from the descriptor otherwise.
asio::awaitable<bool> WriteRange(ResponseWriter& w, const OpenedFile& file, ByteRange range) {
  // The range has to end within the kept bytes: start 4 and length 6 fit a 10-byte file exactly
  // (10 <= 10), while a range reaching further goes to the descriptor.
  if (file.bytes && range.start + range.length <= static_cast<std::int64_t>(file.bytes->size())) {
    std::string_view part =
        std::string_view(*file.bytes)
            .substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
    co_return static_cast<bool>(co_await w.WriteBody(part));
  }
  co_return static_cast<bool>(co_await w.WriteFileRange(file.fd.get(), range.start, range.length));
}

// A 206 answer with several ranges: a multipart/byteranges body whose exact
// length is declared up front, written part by part.
asio::awaitable<void> WriteMultipart(ResponseWriter& w, const OpenedFile& file,
                                     std::span<const ByteRange> ranges,
                                     const MultipartByteranges& multipart, bool send_body) {
  HeaderMap& h = w.Header();
  h.SetCanonical("Content-Type", multipart.ContentType());
  std::string scratch;
  // The declared length covers part headers, file ranges and the closing text, so the writes below
  // must produce all of them, in the order of `ranges`.
  AppendDecimal(scratch, multipart.ContentLength());
  h.SetCanonical("Content-Length", scratch);
  co_await w.WriteStatus(206);
  if (!send_body)
    co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    multipart.Part(i, scratch);
    // The 206 is already written, so a failed write cannot become an error answer; the remaining
    // parts are just not attempted.
    if (!co_await w.WriteBody(std::string_view(scratch)))
      co_return;
    if (!co_await WriteRange(w, file, ranges[i]))
      co_return;
  }
  multipart.Closing(scratch);
  (void)co_await w.WriteBody(std::string_view(scratch));
}

ConditionalHeaders ConditionalHeadersOf(const Request& request) {
  const HeaderMap& h = request.header;
  ConditionalHeaders c;
  c.if_match = h.Get("If-Match");
  c.if_unmodified_since = h.Get("If-Unmodified-Since");
  c.if_none_match = h.Get("If-None-Match");
  c.if_modified_since = h.Get("If-Modified-Since");
  c.range = h.Get("Range");
  if (const HeaderMap::Field* f = h.Find("If-Range"))
    c.if_range = f->value;
  return c;
}

}  // namespace

StaticDirHandler::StaticDirHandler(std::string dir, const MediaTypeTable* media_types)
    : dir_(std::move(dir)), media_types_(media_types) {}

// Chosen at each call, so constructing a handler does not touch the default table.
const MediaTypeTable& StaticDirHandler::MediaTypes() const {
  return media_types_ != nullptr ? *media_types_ : MediaTypeTable::Default();
}

asio::awaitable<void> StaticDirHandler::Serve(Request& request, ResponseWriter& w) {
  std::string_view path = request.url.path;
  std::string prefixed;
  // `path` becomes a view of `prefixed`, which therefore has to be declared outside this block to
  // stay alive for the rest of the coroutine.
  if (!path.starts_with('/')) {
    prefixed.assign(1, '/');
    prefixed.append(path);
    path = prefixed;
  }
  // Index pages are only ever served under their directory's URL.
  if (path.ends_with("/index.html")) {
    // Relative to /docs/index.html, "./" leads to /docs/. This happens before any lookup, so it
    // does not depend on the file existing.
    co_await Redirect(request, w, "./");
    co_return;
  }
  const std::string name = CleanPath(path);
  OpenFileCache* cache = OpenFileCache::For(co_await asio::this_coro::executor);
  // Used for the requested name and again for its index page, both with the read sequence of the
  // request, so both lookups are held to the same freshness.
  auto open = [&](std::string_view file_name) {
    return cache != nullptr ? cache->Open(dir_, file_name, request.read_sequence)
                            : OpenUnderDir(dir_, file_name);
  };
  OpenResult opened = open(name);
  if (!opened.file) {
    co_await WriteOpenError(w, opened.error);
    co_return;
  }

  // The canonical URL of a directory ends with "/", that of a file does not.
  if (opened.file->info.is_dir) {
    if (!path.ends_with('/')) {
      // For /a/docs the location is "docs/", which a client resolves to /a/docs/. Without the
      // final slash, relative links in the page would resolve against /a/.
      std::string location(PathBase(path));
      location.push_back('/');
      co_await Redirect(request, w, location);
      co_return;
    }
  } else if (path.ends_with('/')) {
    std::string_view base = PathBase(path);
    // There is no file name to send the client to, as when the configured directory is itself a
    // file and "/" is requested.
    if (base == "/" || base == ".") {
      co_await WriteTextError(w, "http: attempting to traverse a non-directory", 500);
      co_return;
    }
    std::string location = "../";
    location.append(base);
    co_await Redirect(request, w, location);
    co_return;
  }

  if (opened.file->info.is_dir) {
    std::string index_name = name;
    // A name of "/" must give "/index.html" and not "//index.html"; "/docs" gives
    // "/docs/index.html".
    if (index_name.ends_with('/'))
      index_name.pop_back();
    index_name.append("/index.html");
    OpenResult index = open(index_name);
    // Any failure to open the index page, not just a missing one, keeps the directory and leads to
    // its listing.
    if (index.file)
      opened.file = std::move(index.file);  // closes the directory
  }

  // Tested again because `opened.file` may now be the index page. An index.html that is itself a
  // directory is listed.
  if (opened.file->info.is_dir) {
    co_await ServeDirectory(request, w, *opened.file);
  } else {
    co_await ServeContent(request, w, *opened.file);
  }
}

asio::awaitable<void> StaticDirHandler::ServeDirectory(const Request& request, ResponseWriter& w,
                                                       OpenedFile& dir) {
  // Checked before the directory is read, so an unchanged one costs no listing. If-Modified-Since
  // is the one conditional header consulted here.
  if (CheckIfModifiedSince(request.method, request.header.Get("If-Modified-Since"),
                           dir.info.mtime) == PreconditionResult::kFalse) {
    co_await WriteNotModified(w);
    co_return;
  }
  SetLastModified(w, dir.info.mtime);

  Result<std::vector<ListingEntry>> entries = ReadDirectory(dir.fd.get(), dir.path);
  if (!entries) {
    // The cause goes to the log; the client gets a fixed text.
    Log("http: error reading directory: " + entries.error().text());
    co_await WriteTextError(w, "Error reading directory", 500);
    co_return;
  }
  std::string body = RenderListing(*entries);
  w.Header().SetCanonical("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.WriteBody(std::string_view(body));
}

asio::awaitable<void> StaticDirHandler::ServeContent(const Request& request, ResponseWriter& w,
                                                     OpenedFile& file) {
  HeaderMap& h = w.Header();
  const std::int64_t size = file.info.size;
  const int fd = file.fd.get();

  // Set ahead of the preconditions so that the 304 and 412 answers carry it too.
  SetLastModified(w, file.info.mtime);
  const ConditionalHeaders conditional = ConditionalHeadersOf(request);
  PreconditionDecision decision =
      EvaluatePreconditions(request.method, conditional, file.info.mtime);
  switch (decision.outcome) {
    case PreconditionOutcome::kNotModified:
      co_await WriteNotModified(w);
      co_return;
    case PreconditionOutcome::kPreconditionFailed:
      co_await w.WriteStatus(412);
      co_return;
    case PreconditionOutcome::kServe:
      break;
  }

  // The extension decides first; the content is read only when the table has no type for it.
  std::string_view content_type = MediaTypes().Lookup(ExtensionOf(PathBase(file.path)));
  if (content_type.empty()) {
    content_type = SniffFile(file);
    if (content_type.empty()) {
      co_await WriteTextError(w, "seeker can't seek", 500);
      co_return;
    }
  }
  h.SetCanonical("Content-Type", content_type);

  // Planned from the range in the decision, not from the raw header, so the preconditions have a
  // say in whether ranges apply.
  RangePlan plan = PlanRanges(decision.range, size);
  std::string scratch;
  switch (plan.kind) {
    case RangePlan::Kind::kInvalid:
      co_await WriteTextError(w, kInvalidRange, 416);
      co_return;
    case RangePlan::Kind::kFailedToOverlap:
      AppendUnsatisfiedContentRange(scratch, size);
      h.SetCanonical("Content-Range", scratch);
      co_await WriteTextError(w, kRangeFailedToOverlap, 416);
      co_return;
    case RangePlan::Kind::kWhole:
    case RangePlan::Kind::kPartial:
      break;
  }

  const bool send_body = request.method != "HEAD"sv;
  h.SetCanonical("Accept-Ranges", "bytes");

  if (plan.ranges.size() > 1) {
    // Made before any status is written, so a failure can still be answered with a 500.
    Result<std::string> boundary = RandomBoundary();
    if (!boundary) {
      co_await WriteTextError(w, "500 Internal Server Error", 500);
      co_return;
    }
    MultipartByteranges multipart(*boundary, content_type, size, plan.ranges);
    if (multipart.ContentLength() >= 0) {
      co_await WriteMultipart(w, file, plan.ranges, multipart, send_body);
      co_return;
    }
    // Part headers on top of ranges of a file near the largest size: a body
    // too long to declare. The whole file is the answer instead.
    plan.kind = RangePlan::Kind::kWhole;
  }

  // The whole file, or one range of it.
  ByteRange range{0, size};
  int status = 200;
  if (plan.kind == RangePlan::Kind::kPartial) {
    range = plan.ranges[0];
    status = 206;
    // A failed seek can still become an error answer here, before the status is out. WriteRange is
    // given the start explicitly as well.
    if (::lseek(fd, range.start, SEEK_SET) < 0) {
      co_await WriteTextError(w, ErrnoText("seek", file.path, errno), 416);
      co_return;
    }
    AppendContentRange(scratch, range, size);
    h.SetCanonical("Content-Range", scratch);
    // AppendDecimal adds to the end: without this, bytes 0 to 99 of 1000 would declare the length
    // "bytes 0-99/1000100" instead of "100".
    scratch.clear();
  }
  AppendDecimal(scratch, range.length);
  h.SetCanonical("Content-Length", scratch);
  co_await w.WriteStatus(status);
  // HEAD gets the same status and headers, Content-Length included, without the body; an empty
  // file needs no write.
  if (send_body && range.length > 0) {
    (void)co_await WriteRange(w, file, range);
  }
}

}  // namespace ostrel
