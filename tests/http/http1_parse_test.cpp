/*
 * Fixes how a request head is found in a buffer, parsed into a Request and HeadInfo, or refused
 * with a HeadError, and which bytes answer such an error. Most tests go through Parse, which runs
 * the two real steps in order: FindHeadEnd finds where the head stops, and ParseRequestHead gets
 * just that part. The tables pair a literal head with the expected outcome, so a change in
 * leniency shows up as one traced case. Body framing gets its own test, because a wrong length
 * would make the next request start in the wrong place.
 */
#include "http/http1_parse.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Keeps the error together with both outputs, so that a test can check the error first and then
// look at what was filled in.
struct Parsed {
  HeadError error;
  Request req;
  HeadInfo info;
};

// Takes a complete head, with its closing empty line. If no end is found, the check fails but
// parsing goes on with the whole text, since substr accepts npos as a length.
Parsed Parse(std::string_view head) {
  Parsed p;
  std::size_t from = 0;
  std::size_t end = FindHeadEnd(head, from);
  EXPECT_NE(end, std::string_view::npos) << head;
  p.error = ParseRequestHead(head.substr(0, end), p.req, p.info);
  return p;
}

TEST(FindHeadEnd, FindsEmptyLineWithCrlfOrBareLf) {
  struct Case {
    std::string_view buf;
    std::size_t want;
  };
  // The result counts the bytes up to and including the empty line: 16 for the request line, 9 for
  // the Host line and 2 for the last CRLF make 27, and "rest" is left for the body. A lone CR at
  // the end is not yet an empty line.
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", 27},
           Case{"GET / HTTP/1.1\nHost: a\n\nrest", 24},
           Case{"GET / HTTP/1.0\r\n\r\n", 18},
           Case{"GET / HTTP/1.1\r\nHost: a\r\n", std::string_view::npos},
           Case{"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string_view::npos},
       }) {
    SCOPED_TRACE(c.buf);
    std::size_t from = 0;
    EXPECT_EQ(FindHeadEnd(c.buf, from), c.want);
  }
}

TEST(FindHeadEnd, ResumesAcrossPartialReads) {
  // The variable from carries the search position between calls, so the buffer may only grow at
  // its end while the same value is in use. The head is complete at the third call: 25+1+1 = 27
  // bytes, with the X outside.
  std::string buf = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::size_t from = 0;
  EXPECT_EQ(FindHeadEnd(buf, from), std::string_view::npos);
  buf += "\r";
  EXPECT_EQ(FindHeadEnd(buf, from), std::string_view::npos);
  buf += "\nX";
  EXPECT_EQ(FindHeadEnd(buf, from), 27u);
}

// The kind of error matters as much as the refusal, because EarlyAnswer chooses the status from
// it.
TEST(ParseRequestHead, RefusesMalformedHeads) {
  struct Case {
    std::string_view head;
    HeadError want;
  };
  using E = HeadError;
  for (const Case& c : {
           // A bad name gives different errors: a quote or a tab is kMalformed, the blank in "Foo
           // Bar" is kInvalidHeaderName, and "Host :" gives kMissingHost because that field does
           // not count as Host. For a 1.1 request the only transfer coding taken is a single
           // "chunked": a list with gzip and a second chunked line are both unsupported.
           // Content-Length must be plain digits that fit, and two different lengths are refused,
           // while equal ones are merged in a later test.
           Case{"\r\n\r\n", E::kMalformed},                            // empty request line
           Case{"GET /\r\n\r\n", E::kMalformed},                       // two fields only
           Case{"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", E::kMalformed},   // method not a token
           Case{"GET / HTTP/10.0\r\nHost: a\r\n\r\n", E::kMalformed},  // version text
           Case{"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", E::kMalformed},  // trailing blank
           Case{"GET / http/1.1\r\nHost: a\r\n\r\n", E::kMalformed},
           Case{"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", E::kMalformed},  // bad escape
           Case{"GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", E::kMalformed},
           Case{"GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", E::kMalformed},    // neither path nor URI
           Case{"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", E::kMalformed},  // control byte in target
           Case{"GET / HTTP/1.1\r\n Host: a\r\n\r\n", E::kMalformed},     // first line folded
           Case{"GET / HTTP/1.1\r\nHost a\r\n\r\n", E::kMalformed},       // no colon
           Case{"GET / HTTP/1.1\r\n: a\r\nHost: a\r\n\r\n", E::kMalformed},  // empty name
           Case{"GET / HTTP/1.1\r\nHo\"st: a\r\n\r\n", E::kMalformed},       // name byte
           Case{"GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", E::kMalformed},  // bare CR in value
           Case{"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", E::kMalformed},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
                E::kMalformed},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: "
                "Content-Length\r\n\r\n",
                E::kMalformed},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                E::kUnsupportedTransfer},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                E::kUnsupportedTransfer},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                "chunked\r\n\r\n",
                E::kUnsupportedTransfer},
           Case{"GET / HTTP/2.0\r\nHost: a\r\n\r\n", E::kUnsupportedVersion},
           Case{"GET / HTTP/0.9\r\nHost: a\r\n\r\n", E::kUnsupportedVersion},
           Case{"GET / HTTP/1.1\r\n\r\n", E::kMissingHost},
           Case{"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::kMalformedHost},
           Case{"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", E::kMalformedHost},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nFoo Bar: x\r\n\r\n", E::kInvalidHeaderName},
           Case{"GET / HTTP/1.1\r\nHost : a\r\n\r\n", E::kMissingHost},
       }) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(Parse(c.head).error, c.want);
  }
}

TEST(ParseRequestHead, AcceptsAndFillsTheRequest) {
  Parsed p = Parse(
      "GET /a%20b/c?x=%4&y HTTP/1.1\r\nhost: example.com:8080\r\nx-long-NAME: v1\r\n"
      "X-Long-Name:   v2  \r\nPragma: no-cache\r\n\r\n");
  ASSERT_EQ(p.error, HeadError::kNone);
  EXPECT_EQ(p.req.method, "GET");
  // The target stays as sent. The broken escape %4 is allowed in the query, which is not decoded,
  // though the same escape in a path is refused.
  EXPECT_EQ(p.req.target, "/a%20b/c?x=%4&y");
  EXPECT_EQ(p.req.url.path, "/a b/c");
  EXPECT_EQ(p.req.url.raw_path, "");  // the standard escaping of the decoded path
  EXPECT_EQ(p.req.url.raw_query, "x=%4&y");
  EXPECT_EQ(p.req.host, "example.com:8080");
  // Host moves into req.host and leaves the header map, so code that looks it up among the fields
  // finds nothing.
  EXPECT_FALSE(p.req.header.Has("Host"));
  // Names differing in case are one field with two values, kept in order of arrival and without
  // the blanks around them.
  EXPECT_EQ(p.req.header.Values("X-Long-Name"), (std::vector<std::string_view>{"v1", "v2"}));
  EXPECT_EQ(p.req.header.fields()[0].name, "X-Long-Name");
  EXPECT_EQ(p.req.header.Get("Cache-Control"), "no-cache");
  // With neither a length nor chunked coding, the body is known to be empty: 0, not the -1 of an
  // unknown length.
  EXPECT_EQ(p.req.content_length, 0);
  EXPECT_FALSE(p.req.close);
}

TEST(ParseRequestHead, TargetForms) {
  struct Case {
    std::string_view head;
    std::string_view host, path, raw_path, query;
  };
  for (const Case& c : {
           // The host in an absolute target beats the Host field and loses its user part. raw_path
           // is set when escaping the decoded path would not give back what was sent: /p%2Fq
           // decodes to /p/q, which would come out with a plain slash, and %e2 would come out in
           // upper case. CONNECT takes either host and port, which leaves the path empty, or a
           // path.
           Case{"GET http://h.example:81/p%2Fq?z HTTP/1.1\r\nHost: other\r\n\r\n", "h.example:81",
                "/p/q", "/p%2Fq", "z"},
           Case{"GET http://u@h.example HTTP/1.1\r\nHost: x\r\n\r\n", "h.example", "", "", ""},
           Case{"CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n", "h.example:443",
                "", "", ""},
           Case{"CONNECT /tree HTTP/1.1\r\nHost: h\r\n\r\n", "h", "/tree", "", ""},
           Case{"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "h", "*", "", ""},
           Case{"GET /%e2%82%ac HTTP/1.1\r\nHost: h\r\n\r\n", "h", "/\xe2\x82\xac", "/%e2%82%ac",
                ""},
       }) {
    SCOPED_TRACE(c.head);
    Parsed p = Parse(c.head);
    ASSERT_EQ(p.error, HeadError::kNone);
    EXPECT_EQ(p.req.host, c.host);
    EXPECT_EQ(p.req.url.path, c.path);
    EXPECT_EQ(p.req.url.raw_path, c.raw_path);
    EXPECT_EQ(p.req.url.raw_query, c.query);
  }
}

TEST(ParseRequestHead, BodyFramingAndSmuggling) {
  {  // Transfer-Encoding wins; the length is dropped and the request flagged.
    Parsed p = Parse(
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n"
        "Trailer: x-check, Expires\r\n\r\n");
    ASSERT_EQ(p.error, HeadError::kNone);
    EXPECT_TRUE(p.req.chunked);
    // -1 means that the length is not known beforehand; chunked tells how the body ends instead.
    EXPECT_EQ(p.req.content_length, -1);
    EXPECT_FALSE(p.req.header.Has("Content-Length"));
    // The framing fields leave the header map once they are turned into members, so a handler that
    // passes the map on does not repeat them.
    EXPECT_FALSE(p.req.header.Has("Transfer-Encoding"));
    EXPECT_FALSE(p.req.header.Has("Trailer"));
    EXPECT_TRUE(p.info.length_and_chunked);
    // Trailer names are split at commas and put in canonical case, which lets them match the names
    // of a header map.
    EXPECT_EQ(p.req.trailer_names, (std::vector<std::string>{"X-Check", "Expires"}));
  }
  {  // Identical lengths merge.
    Parsed p =
        Parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n");
    ASSERT_EQ(p.error, HeadError::kNone);
    EXPECT_EQ(p.req.content_length, 5);
    // "5" and " 5 " are equal once trimmed, and one field is left, so the length is not sent twice
    // when the fields are passed on.
    EXPECT_EQ(p.req.header.Count("Content-Length"), 1u);
  }
  {  // HTTP/1.0 ignores Transfer-Encoding; the length frames the body.
    Parsed p = Parse("POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
    ASSERT_EQ(p.error, HeadError::kNone);
    // The gzip coding that a 1.1 request is refused for does no harm here, and no Host is needed
    // either.
    EXPECT_FALSE(p.req.chunked);
    EXPECT_EQ(p.req.content_length, 3);
    EXPECT_TRUE(p.req.close);
  }
  {  // An empty length: not given; read to the end only when closing.
    Parsed p = Parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n");
    ASSERT_EQ(p.error, HeadError::kNone);
    // -1 without chunked leaves the length open, so read_until_close has to say whether a body
    // follows. The second head differs just by "Connection: close", and that alone turns the flag
    // on.
    EXPECT_EQ(p.req.content_length, -1);
    EXPECT_FALSE(p.info.read_until_close);
    EXPECT_TRUE(p.req.header.Has("Content-Length"));
    Parsed q = Parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(q.info.read_until_close);
  }
  {  // Obsolete line folding joins with one blank.
    // The line break and all blanks or tabs that start the next line shrink to one blank. X-B
    // starts in the first column and so is a new field.
    Parsed p = Parse("GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n  two\r\n\tthree\r\nX-B: b\r\n\r\n");
    ASSERT_EQ(p.error, HeadError::kNone);
    EXPECT_EQ(p.req.header.Get("X-A"), "one two three");
    EXPECT_EQ(p.req.header.Get("X-B"), "b");
  }
}

TEST(ParseRequestHead, ConnectionAndExpect) {
  struct Case {
    std::string_view head;
    bool close, expect_continue, expect_other;
  };
  for (const Case& c : {
           // HTTP/1.0 closes unless Keep-Alive is asked for, and 1.1 stays open unless "close" is
           // in the list; both words are read without regard to case or place. An expected
           // 100-continue counts for a 1.1 request with a body to wait for, so length 0 and
           // version 1.0 leave it off. "PRI * HTTP/2.0" is the start of the HTTP/2 connection
           // preface and passes, although GET with that version is refused.
           Case{"GET / HTTP/1.0\r\n\r\n", true, false, false},
           Case{"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, false, false},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nConnection: x, close\r\n\r\n", true, false, false},
           Case{"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n",
                false, true, false},
           Case{"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
                false, false, false},
           Case{"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false,
                false},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", false, false, true},
           Case{"PRI * HTTP/2.0\r\n\r\n", false, false, false},
       }) {
    SCOPED_TRACE(c.head);
    Parsed p = Parse(c.head);
    ASSERT_EQ(p.error, HeadError::kNone);
    EXPECT_EQ(p.req.close, c.close);
    EXPECT_EQ(p.info.expect_continue, c.expect_continue);
    EXPECT_EQ(p.info.expect_other, c.expect_other);
  }
}

// The answers carry no Content-Length, so the client knows the end of the body by the closing of
// the connection, and "Connection: close" must stay in each.
TEST(EarlyAnswer, IsExactBytes) {
  EXPECT_EQ(EarlyAnswer(HeadError::kMalformed),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(
      EarlyAnswer(HeadError::kMissingHost),
      "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
  // The body is a text of its own here, where the other answers repeat the status line's code and
  // reason.
  EXPECT_EQ(EarlyAnswer(HeadError::kUnsupportedTransfer),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
  EXPECT_EQ(EarlyAnswer(HeadError::kUnsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
  EXPECT_EQ(EarlyAnswer(HeadError::kTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace ostrel
