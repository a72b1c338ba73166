// Byte-range requests (RFC 9110, section 14): parsing the "Range" header,
// deciding between 200, 206 and 416, and the layout of a multipart/byteranges
// body. Pure logic apart from the random boundary.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ostrel {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kRangeFailedToOverlap = "invalid range: failed to overlap";

// Parses a "Range" value for a file of `size` bytes. Returns the ranges in
// request order (neither sorted nor merged; an empty list for an empty value
// or one without elements), or the error kInvalidRange for a malformed value,
// or kRangeFailedToOverlap when no range was retained but at least one lay
// wholly beyond the end of the file.
//
// A suffix range that selects no bytes ("-0", or any suffix range of an empty
// file) counts as not overlapping, one of the two answers the range standard
// allows: "bytes=-0" on a non-empty file is thus a 416, and on an empty file
// the no-overlap error is dropped, giving the empty 200.
Result<std::vector<ByteRange>> ParseRanges(std::string_view value, std::int64_t size);

// What a request with a given Range value gets.
struct RangePlan {
  enum class Kind {
    kWhole,           // 200 with the whole file
    kPartial,         // 206 with `ranges` (one: a plain body; more: multipart)
    kInvalid,         // 416 "invalid range"
    kFailedToOverlap  // 416 "invalid range: failed to overlap", Content-Range "bytes */S"
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// Applies ParseRanges and the answer rules: no-overlap on an empty file is
// the whole (empty) file; ranges whose lengths add up to more than `size` are
// dropped in favour of the whole file.
RangePlan PlanRanges(std::string_view range_value, std::int64_t size);

// Appends "bytes first-last/size" for `r`.
void AppendContentRange(std::string& out, ByteRange r, std::int64_t size);
// Appends "bytes */size".
void AppendUnsatisfiedContentRange(std::string& out, std::int64_t size);

// The layout of a multipart/byteranges body over `ranges` of a file of
// `size` bytes whose media type is `content_type`. The body is, for each
// range, Part(i) followed by the range's bytes, then Closing(). `ranges` must
// outlive the layout; the texts are copied.
class MultipartByteranges {
 public:
  MultipartByteranges(std::string_view boundary, std::string_view content_type, std::int64_t size,
                      std::span<const ByteRange> ranges);

  // "multipart/byteranges; boundary=" and the boundary.
  std::string ContentType() const;
  // The exact body length, computed without reading the file; -1 when it
  // exceeds the largest signed 64-bit count.
  std::int64_t ContentLength() const { return content_length_; }

  // Writes the delimiter and header lines of part `index` into `out`
  // (replacing its content).
  void Part(std::size_t index, std::string& out) const;
  // Writes the closing delimiter into `out` (replacing its content).
  void Closing(std::string& out) const;

 private:
  std::string boundary_;
  std::string content_type_;
  std::int64_t size_;
  std::span<const ByteRange> ranges_;
  std::int64_t content_length_ = 0;
};

// 60 lower-case hexadecimal characters from 30 bytes of the system's secure
// random source.
Result<std::string> RandomBoundary();

}  // namespace ostrel
