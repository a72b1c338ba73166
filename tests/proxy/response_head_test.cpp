/*
 * Checks how a backend's response head is found in a growing buffer, parsed, and turned into a
 * decision on how its body is delimited. The helpers flatten an outcome into one string, either
 * the error text or the parsed values followed by the header fields, so good and bad input share
 * one table and one comparison. Framing runs on the same head object the parser filled and may
 * change its header, which is why the fields are dumped after both steps.
 */
#include "proxy/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Keeps the stored order and gives a repeated field a line of its own, so the tables notice when
// fields are merged, dropped or appended. An empty value still leaves the space after the colon,
// as in "X-Empty: ".
std::string Dump(const HeaderMap& h) {
  std::string out;
  for (const HeaderMap::Field& f : h.fields()) {
    out.append(f.name).append(": ").append(f.value).append("\n");
  }
  return out;
}

// "ok <status> <text>|<fields>" or the error text.
std::string Parse(std::string_view head) {
  BackendResponseHead out;
  // The head object is read after this call only on success; a failed parse is represented by its
  // error text alone.
  Result<void> r = ParseResponseHead(head, out);
  if (!r)
    return r.error().text();
  // The status is printed as a number, so "000" shows as 0. With no reason phrase, two spaces
  // meet: "ok 204  HTTP/1.1|".
  return "ok " + std::to_string(out.status) + " " + out.status_text + " HTTP/" +
         std::to_string(out.proto_major) + "." + std::to_string(out.proto_minor) + "|" +
         Dump(out.header);
}

// A status code must be exactly three digits, so 99, 2000 and +12 fail while 000 and 999 parse;
// the lower limit of 100 is applied later, by framing. Field names are put in canonical case,
// values are trimmed, and folded lines are joined with one space, so "a", "  b" and "\tc" become
// "a b c". Lines may end in a bare "\n".
TEST(ParseResponseHeadTest, Table) {
  struct Case {
    std::string_view head;
    std::string want;
  };
  // Error texts quote the offending line with control bytes escaped. The literal holding \x01 is
  // split in two because a hex escape takes as many hex digits as follow, and the "b" would become
  // part of it.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-A:  b c \r\n\r\n",
       "ok 200 OK HTTP/1.1|Content-Type: text/plain\nX-A: b c\n"},
      {"HTTP/1.0 404 Not Found\n\n", "ok 404 Not Found HTTP/1.0|"},
      {"HTTP/1.1 204\r\n\r\n", "ok 204  HTTP/1.1|"},
      {"HTTP/1.1   200 Fine Thanks\r\n\r\n", "ok 200 Fine Thanks HTTP/1.1|"},
      {"HTTP/1.1 000 Zero\r\n\r\n", "ok 0 Zero HTTP/1.1|"},
      {"HTTP/1.1 999 Max\r\n\r\n", "ok 999 Max HTTP/1.1|"},
      {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b\r\n\tc\r\nY: z\r\n\r\n",
       "ok 200 OK HTTP/1.1|X-Fold: a b c\nY: z\n"},
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\n\r\n", "ok 200 OK HTTP/1.1|X-Empty: \n"},
      // Status line.
      {"\r\n\r\n", "malformed HTTP response \"\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.1 99 Low\r\n\r\n", "malformed HTTP status code \"99\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 +12 OK\r\n\r\n", "malformed HTTP status code \"+12\""},
      {"HTTP/1.1 abc\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
      {"HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/1.10 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.10\""},
      {"HTTP/a.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/a.1\""},
      {"ICY 200 OK\r\n\r\n", "malformed HTTP version \"ICY\""},
      // Header lines.
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed MIME header: missing colon: \"NoColon\""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "malformed MIME header line: \"Bad Name: x\""},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", "malformed MIME header line: \": x\""},
      {"HTTP/1.1 200 OK\r\nX: a\x01"
       "b\r\n\r\n",
       "malformed MIME header line: \"X: a\\x01b\""},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "malformed MIME header line: \"X: a\\rb\""},
      {"HTTP/1.1 200 OK\r\n first: x\r\n\r\n", "malformed MIME header initial line: \" first: x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(Parse(c.head), c.want);
  }
}

// The result is the offset just past the empty line, with 0 meaning that the head is still
// incomplete. The scan position carries progress from one call to the next over the same growing
// buffer.
TEST(FindResponseHeadEndTest, FindsTheEmptyLineAcrossPieces) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", "HTTP/1.1 200 OK\n\nBODY",
      "HTTP/1.1 200 OK\r\nA: b\n\r\nBODY",
      "\r\n\r\nBODY",  // an empty status line still ends at the next empty line
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    // The inputs end in the four bytes "BODY", so the head ends four before the end. For "HTTP/1.1
    // 200 OK\n\nBODY" that is 21 - 4 = 17.
    std::size_t want = head.size() - 4;
    // Whole, and growing one byte at a time with progress kept.
    std::size_t scan = 0;
    EXPECT_EQ(FindResponseHeadEnd(head, scan), want);
    // Progress belongs to one pass over a buffer, so it starts again before the same head is
    // replayed from its first byte.
    scan = 0;
    std::size_t found = 0;
    for (std::size_t n = 1; n <= head.size() && found == 0; ++n) {
      found = FindResponseHeadEnd(std::string_view(head).substr(0, n), scan);
      if (found != 0) {
        // The end must be reported by the very byte that completes the empty line, neither earlier
        // nor later. For "\r\n\r\nBODY" a result at n = 2 would fail here, since 4 is wanted.
        EXPECT_EQ(n, want);
      }
    }
    // Also catches a pass that finds nothing: the check inside the loop would then not have run,
    // and the value would still be 0.
    EXPECT_EQ(found, want);
  }
  std::size_t scan = 0;
  // A finished field line is not enough; without the empty line after it the head is incomplete.
  EXPECT_EQ(FindResponseHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n", scan), 0u);
}

// Framing decisions: "<kind> <length> declared=<n|none> close=<0|1> upgrade=<0|1>|<fields>"
std::string Frame(std::string_view head, bool head_request = false) {
  BackendResponseHead h;
  Result<void> parsed = ParseResponseHead(head, h);
  if (!parsed)
    return parsed.error().text();
  // Takes the parsed head and may edit it: a chunked response loses its Content-Length and
  // Transfer-Encoding fields, and equal repeated lengths shrink to one.
  Result<ResponseFraming> f = PrepareResponseFraming(h, head_request);
  if (!f)
    return f.error().text();
  // Indexed by the numeric value of the kind, without a bounds check, so the order here must
  // follow the enumerators.
  static const char* kKinds[] = {"none", "length", "chunked", "close"};
  std::string out = kKinds[static_cast<int>(f->kind)];
  out += " " + std::to_string(f->length);
  // Kept apart from the length to read, because a response without a body can still announce one:
  // a HEAD answer with Content-Length 7 gives "none 0 declared=7".
  out += " declared=" + (f->declared_length ? std::to_string(*f->declared_length) : "none");
  out += " close=" + std::to_string(f->close) + " upgrade=" + std::to_string(f->upgrade);
  for (const std::string& t : f->trailer_names)
    out += " trailer=" + t;
  return out + "|" + Dump(h.header);
}

TEST(PrepareResponseFramingTest, Table) {
  struct Case {
    std::string_view head;
    // Changes the outcome for identical bytes: a plain 200 without fields reads until close for a
    // GET, but has no body and keeps the connection for a HEAD.
    bool head_request;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
       "length 5 declared=5 close=0 upgrade=0|Content-Length: 5\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n", false,
       "length 5 declared=5 close=0 upgrade=0|Content-Length: 5\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false,
       "bad Content-Length: conflicting values \"5\" and \"6\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n", false,
       "bad Content-Length: conflicting values \"5\" and \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false,
       "close 0 declared=none close=1 upgrade=0|Content-Length: \n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, "bad Content-Length \"1x\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
       "bad Content-Length \"99999999999999999999\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, "
       "X-B,x-sum\r\n\r\n",
       false,
       "chunked 0 declared=none close=0 upgrade=0 trailer=X-Sum trailer=X-B|Trailer: x-sum, "
       "X-B,x-sum\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", false,
       "unsupported transfer encoding: \"identity\""},
      {"HTTP/1.1 200 OK\r\n\r\n", false, "close 0 declared=none close=1 upgrade=0|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true,
       "none 0 declared=7 close=0 upgrade=0|Content-Length: 7\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", true, "none 0 declared=none close=0 upgrade=0|"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, "none 0 declared=0 close=0 upgrade=0|"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       "none 0 declared=10 close=0 upgrade=0|Content-Length: 10\n"},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n", false,
       "length 0 declared=0 close=1 upgrade=0|Connection: keep-alive, Close\nContent-Length: 0\n"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "length 0 declared=0 close=1 upgrade=0|Content-Length: 0\n"},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false,
       "length 0 declared=0 close=0 upgrade=0|Connection: Keep-Alive\nContent-Length: 0\n"},
      {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n", false,
       "length 0 declared=0 close=0 upgrade=0|Pragma: no-cache\nContent-Length: 0\nCache-Control: "
       "no-cache\n"},
      {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=1\r\nContent-Length: "
       "0\r\n\r\n",
       false,
       "length 0 declared=0 close=0 upgrade=0|Pragma: no-cache\nCache-Control: "
       "max-age=1\nContent-Length: 0\n"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       false, "none 0 declared=none close=1 upgrade=1|Connection: Upgrade\nUpgrade: websocket\n"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false,
       "none 0 declared=0 close=1 upgrade=0|Upgrade: websocket\n"},
      {"HTTP/1.1 099 Low\r\n\r\n", false, "invalid backend status code 099"},
      {"HTTP/1.1 000 Zero\r\n\r\n", false, "invalid backend status code 000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(Frame(c.head, c.head_request), c.want);
  }
}

}  // namespace
}  // namespace ostrel
