// The checks on an HTTP/2 request head, field by field.
#include "server/http2_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel {
namespace {

using Outcome = Http2RequestHead::Outcome;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Puts the extra fields behind a valid set of four pseudo-fields, in the order given. An extra
// pseudo-field such as a second :path therefore follows no regular field and is refused for being
// repeated, not for its position.
Fields Get(Fields extra = {}) {
  Fields f = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "h.test"}, {":path", "/a?b"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// Each case breaks one rule, so the outcome shows which check fired. Connection-specific fields, a
// bad te and an oversized head have outcomes of their own, apart from kMalformed.
TEST(Http2RequestHead, Outcomes) {
  struct Case {
    const char* name;
    Fields fields;
    // True if the stream ends with the head, so no body can follow. Content-Length 3 is then a
    // contradiction. The case with two lengths uses false, so that only their difference can be
    // the reason for the refusal.
    bool end_stream;
    Outcome want;
  };
  const Case cases[] = {
      {"plain GET", Get(), true, Outcome::kRequest},
      {"upper-case name", Get({{"X-Up", "1"}}), true, Outcome::kMalformed},
      {"pseudo after regular",
       {{":method", "GET"}, {"x", "1"}, {":path", "/"}},
       true,
       Outcome::kMalformed},
      {"repeated pseudo", Get({{":path", "/b"}}), true, Outcome::kMalformed},
      {"unknown pseudo", Get({{":protocol", "websocket"}}), true, Outcome::kMalformed},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}, true, Outcome::kMalformed},
      {"relative path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "a"}},
       true,
       Outcome::kMalformed},
      {"line break in value", Get({{"x", "a\r\nb"}}), true, Outcome::kMalformed},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "h:443"}}, false, Outcome::kRequest},
      {"CONNECT with path",
       {{":method", "CONNECT"}, {":authority", "h"}, {":path", "/"}},
       false,
       Outcome::kMalformed},
      {"OPTIONS *",
       {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}},
       true,
       Outcome::kRequest},
      {"length on an ended stream", Get({{"content-length", "3"}}), true, Outcome::kMalformed},
      {"two lengths that differ", Get({{"content-length", "3"}, {"content-length", "4"}}), false,
       Outcome::kMalformed},
      {"connection", Get({{"connection", "close"}}), true, Outcome::kConnectionSpecific},
      {"te: trailers", Get({{"te", "trailers"}}), true, Outcome::kRequest},
      {"te: gzip", Get({{"te", "gzip"}}), true, Outcome::kBadTe},
      {"te twice", Get({{"te", "trailers"}, {"te", ""}}), true, Outcome::kBadTe},
      {"too large", Get({{"x", std::string(1048896, 'v')}}), true, Outcome::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head gathers state from field to field, so each case starts with a fresh request and
    // head.
    Request req;
    Http2RequestHead head(req);
    for (const auto& [name, value] : c.fields)
      head.AddField(name, value);
    // The verdict is read only here, after all fields are in, even if the first one was already
    // bad.
    EXPECT_EQ(head.Finish(c.end_stream), c.want);
  }
}

// Separate cookie fields are joined with "; " although another field stands between them, and the
// announced trailer name moves from the header into trailer_names as X-Sum.
TEST(Http2RequestHead, FillsTheRequestModel) {
  Request req;
  Http2RequestHead head(req);
  for (const auto& [name, value] : Get({{"cookie", "a=1"},
                                        {"host", "other"},
                                        {"cookie", "b=2"},
                                        {"trailer", "x-sum"},
                                        {"content-length", "5"},
                                        {"expect", "100-continue"}})) {
    head.AddField(name, value);
  }
  // Passes false because content-length 5 needs a body to follow. It is an assertion because the
  // checks below make sense only for an accepted request.
  ASSERT_EQ(head.Finish(false), Outcome::kRequest);
  EXPECT_EQ(req.proto, "HTTP/2.0");
  EXPECT_EQ(req.host, "h.test");  // :authority wins over Host
  EXPECT_EQ(req.url.path, "/a");
  EXPECT_EQ(req.url.raw_query, "b");
  EXPECT_EQ(req.header.Get("Cookie"), "a=1; b=2");
  EXPECT_FALSE(req.header.Has("Host"));
  EXPECT_FALSE(req.header.Has("Trailer"));
  EXPECT_EQ(req.trailer_names, std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(req.content_length, 5);
  EXPECT_TRUE(head.expects_continue());

  // The first connection-specific field in the fixed order is named.
  Request other;
  Http2RequestHead refused(other);
  for (const auto& [name, value] : Get({{"upgrade", "h2c"}, {"keep-alive", "1"}}))
    refused.AddField(name, value);
  EXPECT_EQ(refused.Finish(true), Outcome::kConnectionSpecific);
  // upgrade arrived first, yet keep-alive is the one reported, and in its canonical spelling.
  EXPECT_EQ(refused.refused_field(), "Keep-Alive");
}

}  // namespace
}  // namespace ostrel
