/*
 * Turns a Range header into a plan for the answer and produces the text around the bytes of a
 * multipart body. PlanRanges calls ParseRanges and maps its two kinds of error, or the list of
 * ranges, to whole, partial or refused. For several ranges, MultipartByteranges computes the body
 * length up front from the same Part and Closing texts that are later sent, with a boundary such
 * as RandomBoundary makes.
 */
#include "static/byte_ranges.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace ostrel {
namespace {

constexpr std::string_view kRangeSpace = " \t\r\n";
constexpr std::string_view kBytesPrefix = "bytes=";

// A decimal number with an optional sign that fits a signed 64-bit integer.
std::optional<std::int64_t> ParseRangeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<std::int64_t> v = ParseDecimalInt64(s);
  if (!v)
    return std::nullopt;
  return negative ? -*v : *v;
}

// The line break in front of a delimiter belongs to the delimiter, not to the data before it. The
// first part has no data before it and so starts directly with the dashes.
void AppendDelimiter(std::string& out, std::string_view boundary, bool first) {
  if (!first)
    out.append("\r\n");
  out.append("--");
  out.append(boundary);
}

}  // namespace

Result<std::vector<ByteRange>> ParseRanges(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty())
    return ranges;
  if (!value.starts_with(kBytesPrefix))
    return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
  value.remove_prefix(kBytesPrefix.size());

  // Remembers that a well-formed range selected nothing. It matters only after the loop, since a
  // later element may still be malformed or may select bytes.
  bool no_overlap = false;
  while (true) {
    std::size_t comma = value.find(',');
    // Without a further comma the count is npos and substr takes the rest. Empty elements are
    // skipped, so "bytes=0-1,,5-6" gives two ranges.
    std::string_view element = TrimSet(value.substr(0, comma), kRangeSpace);
    if (!element.empty()) {
      std::size_t dash = element.find('-');
      if (dash == std::string_view::npos)
        return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
      std::string_view first = TrimSet(element.substr(0, dash), kRangeSpace);
      std::string_view last = TrimSet(element.substr(dash + 1), kRangeSpace);
      if (first.empty()) {
        // Suffix form: the last n bytes.
        if (last.empty() || last[0] == '-')
          return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
        std::optional<std::int64_t> n = ParseRangeNumber(last);
        if (!n || *n < 0)
          return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
        // A suffix longer than the file means the whole file: "-500" of 200 bytes gives start 0
        // and length 200.
        std::int64_t length = *n > size ? size : *n;
        if (length == 0) {
          // Zero bytes selected: treated as not overlapping (see the header).
          no_overlap = true;
        } else {
          ranges.push_back({size - length, length});
        }
      } else {
        std::optional<std::int64_t> start = ParseRangeNumber(first);
        if (!start || *start < 0)
          return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          std::optional<std::int64_t> end = ParseRangeNumber(last);
          if (!end || *end < *start)
            return Error(ErrorKind::kInvalidRange, std::string(kInvalidRange));
          // The end is inclusive, so it is cut to the last valid offset. With 500 bytes, "400-999"
          // becomes 400 to 499, length 100; cutting first also keeps the + 1 below from
          // overflowing.
          if (*end >= size)
            *end = size - 1;
          ranges.push_back({*start, *end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  // One retained range is enough to succeed: for 500 bytes, "0-9,900-" returns just the first ten.
  // A list of empty elements sets no flag and returns an empty list.
  if (ranges.empty() && no_overlap)
    return Error(std::string(kRangeFailedToOverlap));
  return ranges;
}

RangePlan PlanRanges(std::string_view range_value, std::int64_t size) {
  RangePlan plan;
  Result<std::vector<ByteRange>> parsed = ParseRanges(range_value, size);
  if (!parsed) {
    if (parsed.error().kind() == ErrorKind::kInvalidRange) {
      plan.kind = RangePlan::Kind::kInvalid;
    } else if (size != 0) {
      // On an empty file the plan keeps its default kind, the whole file, as there is nothing a
      // range could select.
      plan.kind = RangePlan::Kind::kFailedToOverlap;
    }
    return plan;
  }
  // Ranges that together ask for more than the file hold are answered with
  // the whole file. Each length is at most `size`, so the sum never overflows.
  std::int64_t sum = 0;
  for (const ByteRange& r : *parsed) {
    // Compares with what is left of the file. For 100 bytes, "0-59,40-99" asks for 60 and then 60
    // with 40 left, so the plan stays at the whole file.
    if (r.length > size - sum)
      return plan;
    sum += r.length;
  }
  if (!parsed->empty()) {
    plan.kind = RangePlan::Kind::kPartial;
    plan.ranges = std::move(*parsed);
  }
  return plan;
}

void AppendContentRange(std::string& out, ByteRange r, std::int64_t size) {
  out.append("bytes ");
  AppendDecimal(out, r.start);
  out.push_back('-');
  // The header names the last byte, not the one after it: start 400 and length 100 print as
  // 400-499. A length of zero has no such form; ParseRanges does not produce one.
  AppendDecimal(out, r.start + r.length - 1);
  out.push_back('/');
  AppendDecimal(out, size);
}

void AppendUnsatisfiedContentRange(std::string& out, std::int64_t size) {
  out.append("bytes */");
  AppendDecimal(out, size);
}

MultipartByteranges::MultipartByteranges(std::string_view boundary, std::string_view content_type,
                                         std::int64_t size, std::span<const ByteRange> ranges)
    : boundary_(boundary), content_type_(content_type), size_(size), ranges_(ranges) {
  // The ranges add up to at most `size`, but the part headers come on top:
  // for a file close to the largest size the total may not fit.
  std::string scratch;
  auto add = [this](std::int64_t n) {
    // On overflow the builtin still stores the wrapped sum, so it is replaced by -1. The check for
    // a non-negative length then makes later additions leave the -1 alone.
    if (content_length_ >= 0 && __builtin_add_overflow(content_length_, n, &content_length_)) {
      content_length_ = -1;
    }
  };
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    // Builds the real header text to measure it, so a change to Part changes the computed length
    // with it.
    Part(i, scratch);
    add(static_cast<std::int64_t>(scratch.size()));
    add(ranges_[i].length);
  }
  Closing(scratch);
  add(static_cast<std::int64_t>(scratch.size()));
}

std::string MultipartByteranges::ContentType() const {
  std::string out = "multipart/byteranges; boundary=";
  out.append(boundary_);
  return out;
}

void MultipartByteranges::Part(std::size_t index, std::string& out) const {
  out.clear();
  AppendDelimiter(out, boundary_, index == 0);
  out.append("\r\nContent-Range: ");
  AppendContentRange(out, ranges_[index], size_);
  out.append("\r\nContent-Type: ");
  out.append(content_type_);
  out.append("\r\n\r\n");
}

void MultipartByteranges::Closing(std::string& out) const {
  out.clear();
  AppendDelimiter(out, boundary_, false);
  out.append("--\r\n");
}

Result<std::string> RandomBoundary() {
  unsigned char bytes[30];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // continues from what it already has.
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof bytes, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace ostrel
