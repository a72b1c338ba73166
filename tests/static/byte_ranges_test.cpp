/*
 * Follows a Range header from its text to the bytes of the answer. ParseRanges turns the value and
 * the file size into ranges or an error, and PlanRanges decides from them whether to send the
 * whole file, parts or a refusal. The remaining tests cover the Content-Range text, the multipart
 * framing with its precomputed length, and the random boundary. Header positions include the last
 * byte, while a ByteRange holds a start and a length, so many expected values turn on that
 * difference of one.
 */
#include "static/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {

// Stands in ByteRange's own namespace, outside the unnamed one, because googletest finds it by
// argument-dependent lookup, which would not look inside the unnamed namespace.
void PrintTo(const ByteRange& r, std::ostream* os) {
  *os << "{" << r.start << "," << r.length << "}";
}

namespace {

// The ranges as "start+length ..." or the error text.
std::string Describe(const Result<std::vector<ByteRange>>& r) {
  // An empty list gives an empty string, so a header that asks for nothing stays distinct from
  // both errors.
  if (!r)
    return "error: " + r.error().text();
  std::string out;
  for (const ByteRange& b : *r) {
    if (!out.empty())
      out.push_back(' ');
    out += std::to_string(b.start) + "+" + std::to_string(b.length);
  }
  return out;
}

TEST(ParseRangesTest, TenByteFile) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::string kInvalid = "error: invalid range";
  const std::string kNoOverlap = "error: invalid range: failed to overlap";
  // For ten bytes, 0-4 has length 4 - 0 + 1 = 5, and the suffix -3 starts at 10 - 3 = 7. The
  // overlap error needs every range to miss the file, while a single syntax error outweighs ranges
  // that were merely skipped. Numbers up to 9223372036854775807 are read and then cut to the file,
  // and one more is invalid.
  const std::vector<Case> cases = {
      {"", ""},
      {"bytes=", ""},
      {"bytes= , ,\t", ""},
      {"bytes=0-4", "0+5"},
      {"bytes=5-", "5+5"},
      {"bytes=-3", "7+3"},
      {"bytes=-20", "0+10"},
      {"bytes=-10", "0+10"},
      {"bytes=9-9", "9+1"},
      {"bytes=0-0,-1", "0+1 9+1"},
      {"bytes=5-9,0-1", "5+5 0+2"},  // request order, not sorted
      {"bytes=0-5,3-9", "0+6 3+7"},  // overlapping ranges stay as they are
      {"bytes=3-100", "3+7"},        // the end is lowered to the last byte
      {"bytes= 1 - 2 ,\r\n3-", "1+2 3+7"},
      {"bytes=+1-+2", "1+2"},
      {"bytes=20-30", kNoOverlap},
      {"bytes=10-", kNoOverlap},
      {"bytes=20-30,1-2", "1+2"},  // a skipped range does not spoil the others
      {"bytes=20-x", kNoOverlap},  // beyond the end: the last part is not looked at
      {"bytes=-0", kNoOverlap},    // a suffix of zero bytes selects nothing
      {"bytes=-0,0-0", "0+1"},
      {"bytes=5-2", kInvalid},
      {"items=0-1", kInvalid},
      {"Bytes=0-1", kInvalid},
      {"bytes=0-1,x", kInvalid},
      {"bytes=1", kInvalid},
      {"bytes=-", kInvalid},
      {"bytes=--1", kInvalid},
      {"bytes=-+", kInvalid},
      {"bytes=-1-2", kInvalid},
      {"bytes=0--1", kInvalid},
      {"bytes=-1x", kInvalid},
      {"bytes=0x1-2", kInvalid},
      {"bytes=++1-2", kInvalid},
      {"bytes=1 2-3", kInvalid},
      {"bytes=20-30,x", kInvalid},  // any violation spoils the whole header
      {"bytes=0-99999999999999999999", kInvalid},
      {"bytes=-99999999999999999999", kInvalid},
      {"bytes=99999999999999999999-", kInvalid},
      {"bytes=-9223372036854775807", "0+10"},
      {"bytes=0-9223372036854775807", "0+10"},
      {"bytes=9223372036854775807-9223372036854775807", kNoOverlap},
      {"bytes=-9223372036854775808", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.value);
    EXPECT_EQ(Describe(ParseRanges(c.value, 10)), c.want);
  }
}

TEST(ParseRangesTest, EmptyFile) {
  EXPECT_EQ(Describe(ParseRanges("bytes=0-", 0)), "error: invalid range: failed to overlap");
  EXPECT_EQ(Describe(ParseRanges("bytes=-5", 0)), "error: invalid range: failed to overlap");
  // Syntax is still checked for an empty file, so x is invalid rather than out of reach.
  EXPECT_EQ(Describe(ParseRanges("bytes=x", 0)), "error: invalid range");
}

TEST(PlanRangesTest, Table) {
  using K = RangePlan::Kind;
  struct Case {
    std::string value;
    std::int64_t size;
    K kind;
    std::size_t count;
  };
  // Parts are sent only while their lengths add up to no more than the file: 0-5 and 3-9 make 6 +
  // 7 = 13 of 10, so the whole file is cheaper. For an empty file, ranges that miss it give the
  // whole file instead of a refusal.
  const std::vector<Case> cases = {
      {"", 10, K::kWhole, 0},
      {"bytes=", 10, K::kWhole, 0},
      {"bytes=0-4", 10, K::kPartial, 1},
      {"bytes=0-0,-1", 10, K::kPartial, 2},
      {"bytes=0-4,5-9", 10, K::kPartial, 2},  // exactly S bytes in all
      {"bytes=0-5,3-9", 10, K::kWhole, 0},    // 13 bytes of 10
      {"bytes=20-30", 10, K::kFailedToOverlap, 0},
      {"bytes=-0", 10, K::kFailedToOverlap, 0},
      {"bytes=20-30", 0, K::kWhole, 0},
      {"bytes=-1", 0, K::kWhole, 0},
      {"bytes=5-2", 10, K::kInvalid, 0},
      {"bytes=x", 0, K::kInvalid, 0},
      {"bytes=5-2", 0, K::kWhole, 0},  // beyond the end before the last part is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.value + " size " + std::to_string(c.size));
    RangePlan plan = PlanRanges(c.value, c.size);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.ranges.size(), c.count);
  }
}

TEST(PlanRangesTest, ThousandsOfRanges) {
  std::string value = "bytes=";
  // The trailing comma leaves an empty last item, which is skipped and not counted.
  for (int i = 0; i < 5000; ++i)
    value += "0-0,";
  RangePlan many = PlanRanges(value, 5000);
  EXPECT_EQ(many.kind, RangePlan::Kind::kPartial);
  EXPECT_EQ(many.ranges.size(), 5000u);
  // One byte too many in all: the whole file instead.
  EXPECT_EQ(PlanRanges(value, 4999).kind, RangePlan::Kind::kWhole);
  // Huge lengths whose sum would overflow a 64-bit counter.
  const std::int64_t big = INT64_MAX;
  // Three ranges are needed to expose wrapping: an unsigned 64-bit sum of three times 2^63 - 1
  // would come out as 2^63 - 3, which is below the size and would look as if it fitted.
  RangePlan huge = PlanRanges("bytes=0-,0-,0-", big);
  EXPECT_EQ(huge.kind, RangePlan::Kind::kWhole);
}

TEST(ContentRangeTest, Forms) {
  std::string out;
  // Start 7 and length 3 end at byte 7 + 3 - 1 = 9.
  AppendContentRange(out, {7, 3}, 10);
  EXPECT_EQ(out, "bytes 7-9/10");
  out.clear();
  AppendUnsatisfiedContentRange(out, 10);
  EXPECT_EQ(out, "bytes */10");
}

TEST(MultipartByterangesTest, ExactBodyAndLength) {
  const std::string content = "0123456789";
  const std::vector<ByteRange> ranges = {{0, 1}, {9, 1}, {2, 3}};
  MultipartByteranges m("BOUND", "text/plain; charset=utf-8", 10, ranges);
  EXPECT_EQ(m.ContentType(), "multipart/byteranges; boundary=BOUND");

  std::string body, part;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Part and Closing replace the string's old contents. If they appended, earlier headers would
    // appear again in the body.
    m.Part(i, part);
    body += part;
    body += content.substr(static_cast<std::size_t>(ranges[i].start),
                           static_cast<std::size_t>(ranges[i].length));
  }
  m.Closing(part);
  body += part;
  // The first boundary has no line break before it. Each later one starts with CRLF, which ends
  // the content before it, and the parts keep the order of the ranges.
  EXPECT_EQ(body,
            "--BOUND\r\n"
            "Content-Range: bytes 0-0/10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "0"
            "\r\n--BOUND\r\n"
            "Content-Range: bytes 9-9/10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "9"
            "\r\n--BOUND\r\n"
            "Content-Range: bytes 2-4/10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "234"
            "\r\n--BOUND--\r\n");
  EXPECT_EQ(m.ContentLength(), static_cast<std::int64_t>(body.size()));
}

TEST(MultipartByterangesTest, LengthOfLargeRangesWithoutReading) {
  const std::int64_t size = 10'000'000'000;
  const std::vector<ByteRange> ranges = {{0, 100}, {size - 1000, 1000}};
  MultipartByteranges m(std::string(60, 'a'), "video/mp4", size, ranges);
  std::string headers, part;
  m.Part(0, part);
  headers += part;
  m.Part(1, part);
  headers += part;
  m.Closing(part);
  headers += part;
  EXPECT_NE(headers.find("Content-Range: bytes 9999999000-9999999999/10000000000\r\n"),
            std::string::npos);
  // The ranges add 100 + 1000 = 1100 bytes to the framing, so the length is known without any file
  // content.
  EXPECT_EQ(m.ContentLength(), static_cast<std::int64_t>(headers.size()) + 1100);
}

TEST(MultipartByterangesTest, LengthBeyondSignedRangeIsReported) {
  // Two ranges covering a file of the largest size: the part headers on top
  // cannot be counted in a signed 64-bit length.
  const std::int64_t size = INT64_MAX;
  // The lengths already add up to 10 + (size - 10) = INT64_MAX, so a single byte of framing is too
  // much. The answer is -1 and not a wrapped number, and a caller has to test for it.
  const std::vector<ByteRange> ranges = {{0, 10}, {10, size - 10}};
  MultipartByteranges m(std::string(60, 'a'), "text/plain", size, ranges);
  EXPECT_EQ(m.ContentLength(), -1);
}

TEST(RandomBoundaryTest, SixtyLowerCaseHexCharacters) {
  Result<std::string> a = RandomBoundary();
  Result<std::string> b = RandomBoundary();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Sixty characters stay within the 70 that a multipart boundary may have.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ostrel
