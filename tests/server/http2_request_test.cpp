// The checks on an HTTP/2 request head, field by field.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/http2/request_head.h"
#include "server/http2/settings.h"

namespace ostrel {
namespace {

using Outcome = Http2RequestHead::Outcome;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The extra fields go in after the four pseudo-fields, so an extra ":path" arrives as a repeat and
// an extra regular field stands where it is allowed. These four names and values add up to 10 + 12
// + 16 + 9 = 47 bytes, a number the size check further down relies on.
Fields Get(Fields extra = {}) {
  Fields f = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "h.test"}, {":path", "/a?b"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

TEST(Http2RequestHead, Outcomes) {
  struct Case {
    const char* name;
    Fields fields;
    bool end_stream;
    Outcome want;
    // Left at kNone by the rows that don't expect kBadRequest. The loop compares it for them too,
    // so a head with another outcome must not report a refusal as well.
    HeadError refusal = HeadError::kNone;  // for kBadRequest
  };
  // There is no :authority here, so a Host field given in extra is the one source of the host. The
  // rows with two Host fields or a bad one need that, since an :authority would take precedence.
  auto with_path = [](std::string path, Fields extra = {}) {
    Fields f = {{":method", "GET"}, {":scheme", "https"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  auto with_authority = [](std::string authority) {
    return Fields{
        {":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", "/"}};
  };
  // Most rows spoil one thing in a head that would otherwise pass, so the outcome can be put down
  // to that one thing. The flag matters to the length rows: a content-length of 3 contradicts a
  // stream that has already ended, while the differing lengths are tried on an open stream so that
  // they fail for their disagreement alone. In the last row the value by itself is as long as the
  // header list size the session announces, 1048896, so the name and the 32 bytes counted for each
  // field take it over.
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
      {"blank before a value", Get({{"x", " v"}}), true, Outcome::kMalformed},
      {"tab after a value", Get({{"x", "v\t"}}), true, Outcome::kMalformed},
      {"tab inside a value", Get({{"x", "a\tb"}}), true, Outcome::kRequest},
      // What the HTTP/1 reader refuses, refused with its answers.
      {"control byte in a value", Get({{"x", "a\x1b"}}), true, Outcome::kBadRequest,
       HeadError::kMalformed},
      {"DEL in a value", Get({{"x", "a\x7f"}}), true, Outcome::kBadRequest, HeadError::kMalformed},
      {"blank in the target", with_path("/a?b c"), true, Outcome::kBadRequest,
       HeadError::kMalformed},
      {"control byte in the target", with_path("/a\x01"), true, Outcome::kBadRequest,
       HeadError::kMalformed},
      {"bad escape in the target", with_path("/%zz"), true, Outcome::kBadRequest,
       HeadError::kMalformed},
      {"two Host fields", with_path("/", {{"host", "a"}, {"host", "a"}}), true,
       Outcome::kBadRequest, HeadError::kMalformed},
      {"blank in :authority", with_authority("a b"), true, Outcome::kBadRequest,
       HeadError::kMalformedHost},
      {"path in :authority", with_authority("evil.example/x?y"), true, Outcome::kBadRequest,
       HeadError::kMalformedHost},
      {"userinfo in :authority", with_authority("u@h"), true, Outcome::kBadRequest,
       HeadError::kMalformedHost},
      {"bad Host field", with_path("/", {{"host", "a,b\\"}}), true, Outcome::kBadRequest,
       HeadError::kMalformedHost},
      {"IPv6 :authority", with_authority("[::1]:8443"), true, Outcome::kRequest},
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
    Request req;
    Http2RequestHead head(req);
    // AddField gives no verdict of its own here. Fields that follow a bad one are still passed in,
    // and the outcome is asked for once, from Finish.
    for (const auto& [name, value] : c.fields)
      head.AddField(name, value);
    EXPECT_EQ(head.Finish(c.end_stream), c.want);
    EXPECT_EQ(head.bad_request(), c.refusal);
  }
}

TEST(Http2RequestHead, FillsTheRequestModel) {
  Request req;
  Http2RequestHead head(req);
  // The two cookie fields are kept apart by another field, and Host disagrees with :authority, so
  // that joining and precedence both show in the result.
  for (const auto& [name, value] : Get({{"cookie", "a=1"},
                                        {"host", "other"},
                                        {"cookie", "b=2"},
                                        {"trailer", "x-sum"},
                                        {"content-length", "5"},
                                        {"expect", "100-continue"}})) {
    head.AddField(name, value);
  }
  // The stream is left open because the head promises five bytes of body; with true the
  // content-length would make it malformed.
  ASSERT_EQ(head.Finish(false), Outcome::kRequest);
  EXPECT_EQ(req.proto, "HTTP/2.0");
  EXPECT_EQ(req.host, "h.test");  // :authority wins over Host
  EXPECT_EQ(req.url.path, "/a");
  EXPECT_EQ(req.url.raw_query, "b");
  // The values are joined with "; " into one field, and the lookup uses the canonical spelling
  // although the names were sent in lower case.
  EXPECT_EQ(req.header.Get("Cookie"), "a=1; b=2");
  EXPECT_FALSE(req.header.Has("Host"));
  EXPECT_FALSE(req.header.Has("Trailer"));
  // The announced name moves out of the header into this list and is put into canonical case on
  // the way, x-sum becoming X-Sum.
  EXPECT_EQ(req.trailer_names, std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(req.content_length, 5);
  EXPECT_TRUE(head.expects_continue());

  // The first connection-specific field in the fixed order is named.
  Request other;
  Http2RequestHead refused(other);
  for (const auto& [name, value] : Get({{"upgrade", "h2c"}, {"keep-alive", "1"}}))
    refused.AddField(name, value);
  EXPECT_EQ(refused.Finish(true), Outcome::kConnectionSpecific);
  // Upgrade was added first, so an answer that followed the order of arrival would name it
  // instead.
  EXPECT_EQ(refused.refused_field(), "Keep-Alive");
}

TEST(Http2RequestHead, ReferencesToOneStoredFieldAreNotCopies) {
  // An HPACK table entry referred to 240 times: one copy of its name and
  // value, however often it comes, and the bytes themselves decide when a
  // key comes back with other bytes.
  const std::string name(100, 'n');
  const std::string value(4000, 'v');
  const int table_entry = 0;
  // The keys serve as identities: two distinct addresses, of which the second, one past the
  // object, may be formed and compared but not read.
  const Http2FieldKeys keys{&table_entry, &table_entry + 1};
  Request req;
  Http2RequestHead head(req);
  for (const auto& [n, v] : Get())
    head.AddField(n, v);
  for (int i = 0; i < 240; ++i)
    head.AddField(name, value, keys);
  // Same keys, other bytes. A store that trusted the keys alone would hand back the 'v' value for
  // this field.
  head.AddField(name, std::string(4000, 'w'), keys);
  ASSERT_EQ(head.Finish(true), Outcome::kRequest);
  std::vector<std::string_view> values = req.header.Values(name);
  ASSERT_EQ(values.size(), 241u);
  EXPECT_EQ(values[0], value);
  // Equal data pointers prove that the first and the last reference share one stored value;
  // comparing the text could not tell sharing from copying.
  EXPECT_EQ(values[239].data(), values[0].data());
  EXPECT_EQ(values[240], std::string(4000, 'w'));
  EXPECT_EQ(req.header.fields().back().name, "Nnnnnnnnnn" + std::string(90, 'n'));
  // Copies of all the values would take more than 960,000 bytes. Two distinct values and one name
  // need little over 8,000, which leaves the rest of the bound for bookkeeping.
  EXPECT_LT(req.capacity_bytes(), 64u * 1024);
  // The pseudo-fields' 47 bytes and 32 each, then 241 fields of 4,132.
  EXPECT_EQ(head.field_bytes(), 47u + 4 * 32 + 241 * (100 + 4000 + 32));

  // Trailers share their own storage, and have the head's size limit.
  for (int i = 0; i < 240; ++i)
    head.AddTrailerField(name, value, keys);
  // These trailers count 240 * 4,132 = 991,680 bytes. Added to the head's count they would be far
  // over the limit, so this holds only while trailers are counted from zero.
  EXPECT_FALSE(head.trailers_malformed());
  EXPECT_EQ(req.trailer.Values(name).size(), 240u);
  // The bound covers head and trailers together, so the trailers may add one more copy of the name
  // and value but not 240.
  EXPECT_LT(req.capacity_bytes(), 96u * 1024);
  head.AddTrailerField("x", std::string(Http2Settings::kMaxHeaderListSize, 'v'));
  EXPECT_TRUE(head.trailers_malformed());
}

}  // namespace
}  // namespace ostrel
