/*
 * Checks how conditional request headers decide the answer for a file known by its modification
 * time. Two tests cover the helpers, one scanning an entity tag list for a star and one turning a
 * ModTime into Last-Modified text. The table test then passes a method, headers and a time to
 * EvaluatePreconditions and compares both results, the outcome and the Range text still to be
 * honoured. No entity tag for the file is passed in, so a concrete tag in a header matches
 * nothing, and many rows are built on that.
 */
#include "static/conditional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// The list is read from the left, and whichever comes first settles the answer, a star or a
// malformed element. In "a", * the tag is well-formed, so the scan passes the comma and finds the
// star; in "a"b, * it ends at the b and the later star does not count.
TEST(EntityTagListTest, StarBeforeAnyMalformedElement) {
  struct Case {
    std::string list;
    bool has_star;
  };
  const std::vector<Case> cases = {
      {"*", true},
      {" \t\r\n* ", true},
      {",, ,*", true},
      {"\"a\", *", true},
      {"W/\"a\",*", true},
      {"\"\" , W/\"\", *", true},  // empty tags are well-formed
      {"\"\x80\xff\", *", true},   // bytes 0x80 and above are tag bytes
      {"\"a\" , \"b\"", false},
      {"", false},
      {" , ", false},
      {"x, *", false},       // a malformed element ends the scan
      {"\"a\"b, *", false},  // a tag must end its element
      {"\"a\" \"b\", *", false},
      {"*x", false},
      {"**", false},
      {"\"a, *", false},      // unterminated
      {"\"a b\", *", false},  // blank inside a tag
      {"\"a\x7f\", *", false},
      {"w/\"a\", *", false},  // the weak prefix is upper case
      {"W/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list: " + c.list);
    EXPECT_EQ(EntityTagListHasStar(c.list), c.has_star);
  }
}

TEST(LastModifiedTest, WholeSecondsAndUnset) {
  EXPECT_EQ(LastModifiedText({1000000000, 999999999}), "Sun, 09 Sep 2001 01:46:40 GMT");
  // Zero seconds with zero nanoseconds stands for an unset time and gives no text. One nanosecond
  // later counts as set, even though it prints as the epoch itself.
  EXPECT_EQ(LastModifiedText({0, 0}), "");
  EXPECT_EQ(LastModifiedText({0, 1}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(LastModifiedText({-1, 0}), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// The half second matters: HTTP dates hold whole seconds, so a file changed at :40.5 has to count
// as equal to the :40 that its own Last-Modified announces.
constexpr ModTime kMtime{1000000000, 500000000};  // Sun, 09 Sep 2001 01:46:40.5 GMT
constexpr const char* kSame = "Sun, 09 Sep 2001 01:46:40 GMT";
constexpr const char* kSameRfc850 = "Sunday, 09-Sep-01 01:46:40 GMT";
constexpr const char* kSameAsctime = "Sun Sep  9 01:46:40 2001";
constexpr const char* kEarlier = "Sun, 09 Sep 2001 01:46:39 GMT";
constexpr const char* kLater = "Sun, 09 Sep 2001 01:46:41 GMT";

TEST(EvaluatePreconditionsTest, Table) {
  using O = PreconditionOutcome;
  struct Case {
    std::string name;
    std::string method;
    ConditionalHeaders h;
    ModTime mtime;
    O outcome;
    std::string range;  // honoured Range for kServe
  };
  // Starts from a header set with nothing in it and lets f fill in what the row needs, so a header
  // not named stays absent rather than empty.
  auto with = [](auto f) {
    ConditionalHeaders h;
    f(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"nothing", "GET", {}, kMtime, O::kServe, ""},
      {"if-match star", "GET", with([](auto& h) { h.if_match = "*"; }), kMtime, O::kServe, ""},
      {"if-match tag", "GET", with([](auto& h) { h.if_match = "\"x\""; }), kMtime,
       O::kPreconditionFailed, ""},
      {"if-match tag wins over a later if-unmodified-since", "GET", with([](auto& h) {
         h.if_match = "\"x\"";
         h.if_unmodified_since = kLater;
       }),
       kMtime, O::kPreconditionFailed, ""},
      {"if-match star skips if-unmodified-since", "GET", with([](auto& h) {
         // Taken alone kEarlier would fail the request; being served shows that a present If-Match
         // keeps the date from being looked at.
         h.if_match = "*";
         h.if_unmodified_since = kEarlier;
       }),
       kMtime, O::kServe, ""},
      {"if-unmodified-since same second", "PUT",
       with([](auto& h) { h.if_unmodified_since = kSame; }), kMtime, O::kServe, ""},
      {"if-unmodified-since earlier", "GET",
       with([](auto& h) { h.if_unmodified_since = kEarlier; }), kMtime, O::kPreconditionFailed, ""},
      {"if-unmodified-since unparsable", "GET",
       with([](auto& h) { h.if_unmodified_since = "yesterday"; }), kMtime, O::kServe, ""},
      {"if-none-match star GET", "GET", with([](auto& h) { h.if_none_match = "*"; }), kMtime,
       O::kNotModified, ""},
      {"if-none-match star HEAD", "HEAD", with([](auto& h) { h.if_none_match = "*"; }), kMtime,
       O::kNotModified, ""},
      {"if-none-match star PUT", "PUT", with([](auto& h) { h.if_none_match = "*"; }), kMtime,
       O::kPreconditionFailed, ""},
      {"if-none-match star lower-case get", "get", with([](auto& h) { h.if_none_match = "*"; }),
       kMtime, O::kPreconditionFailed, ""},
      {"if-none-match tag skips if-modified-since", "GET", with([](auto& h) {
         // The tag matches nothing, so If-None-Match passes, and its presence switches the date
         // check off; kLater would otherwise give kNotModified.
         h.if_none_match = "\"x\"";
         h.if_modified_since = kLater;
       }),
       kMtime, O::kServe, ""},
      {"if-modified-since same second", "GET", with([](auto& h) { h.if_modified_since = kSame; }),
       kMtime, O::kNotModified, ""},
      {"if-modified-since rfc 850", "GET", with([](auto& h) { h.if_modified_since = kSameRfc850; }),
       kMtime, O::kNotModified, ""},
      {"if-modified-since asctime", "HEAD",
       with([](auto& h) { h.if_modified_since = kSameAsctime; }), kMtime, O::kNotModified, ""},
      {"if-modified-since on POST", "POST", with([](auto& h) { h.if_modified_since = kSame; }),
       kMtime, O::kServe, ""},
      {"if-modified-since earlier", "GET", with([](auto& h) { h.if_modified_since = kEarlier; }),
       kMtime, O::kServe, ""},
      {"if-modified-since unparsable", "GET",
       with([](auto& h) { h.if_modified_since = "Sun, 09 Sep 2001 01:46:40 UTC"; }), kMtime,
       O::kServe, ""},
      {"range", "GET", with([](auto& h) { h.range = "bytes=0-1"; }), kMtime, O::kServe,
       "bytes=0-1"},
      {"if-range tag drops range", "GET", with([](auto& h) {
         h.range = "bytes=0-1";
         h.if_range = "\"x\"";
       }),
       kMtime, O::kServe, ""},
      {"if-range same date keeps range", "GET", with([](auto& h) {
         h.range = "bytes=0-1";
         h.if_range = kSame;
       }),
       kMtime, O::kServe, "bytes=0-1"},
      {"if-range later date drops range", "GET", with([](auto& h) {
         h.range = "bytes=0-1";
         // If-Range wants the same second, not merely a date at or after the change, so a later
         // date loses the range.
         h.if_range = kLater;
       }),
       kMtime, O::kServe, ""},
      {"if-range present but empty drops range", "GET", with([](auto& h) {
         h.range = "bytes=0-1";
         // An empty value is still a present header; it matches nothing, so the full file is sent.
         h.if_range = "";
       }),
       kMtime, O::kServe, ""},
      {"if-range ignored for POST", "POST", with([](auto& h) {
         h.range = "bytes=0-1";
         h.if_range = "\"x\"";
       }),
       kMtime, O::kServe, "bytes=0-1"},
      {"epoch: date conditions ignored", "GET", with([](auto& h) {
         // With the time unset both date checks are skipped. If-Modified-Since in 2001 against a
         // change in 1970 would otherwise give kNotModified.
         h.if_unmodified_since = "Thu, 01 Jan 1970 00:00:00 GMT";
         h.if_modified_since = kSame;
       }),
       ModTime{0, 0}, O::kServe, ""},
      {"epoch: if-range compares the epoch date", "GET", with([](auto& h) {
         h.range = "bytes=0-1";
         // If-Range does not share that exception: the file's second 0 equals the parsed date 0,
         // so the range is kept.
         h.if_range = "Thu, 01 Jan 1970 00:00:00 GMT";
       }),
       ModTime{0, 0}, O::kServe, "bytes=0-1"},
      {"just after the epoch is set", "GET",
       with([](auto& h) { h.if_modified_since = "Thu, 01 Jan 1970 00:00:00 GMT"; }), ModTime{0, 1},
       O::kNotModified, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreconditionDecision d = EvaluatePreconditions(c.method, c.h, c.mtime);
    EXPECT_EQ(d.outcome, c.outcome);
    // Compared for failing rows too, where the range has to come back empty.
    EXPECT_EQ(d.range, c.range);
  }
}

}  // namespace
}  // namespace ostrel
