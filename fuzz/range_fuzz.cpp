// Feeds arbitrary Range values and file sizes to the range parser and the
// answer rules. Beyond memory safety it checks that every retained range
// lies inside the file, that a partial answer never asks for more bytes than
// the file holds, and that the declared multipart length matches the bytes
// the layout produces (or is -1 when that many cannot be counted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "static/byte_ranges.h"

namespace {

void Check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the file size: small sizes directly, else from the
  // next eight bytes.
  std::int64_t file_size = data[0];
  std::size_t skip = 1;
  if (data[0] >= 0xF0 && size >= 9) {
    std::uint64_t raw;
    std::memcpy(&raw, data + 1, sizeof raw);
    file_size = static_cast<std::int64_t>(raw & INT64_MAX);
    skip = 9;
  }
  std::string_view value(reinterpret_cast<const char*>(data + skip), size - skip);

  auto parsed = ostrel::ParseRanges(value, file_size);
  if (parsed.ok()) {
    for (const ostrel::ByteRange& r : *parsed) {
      Check(r.start >= 0 && r.length >= 1 && r.start < file_size);
      Check(r.length <= file_size - r.start);
    }
  } else {
    Check(parsed.error().text() == ostrel::kInvalidRange ||
          parsed.error().text() == ostrel::kRangeFailedToOverlap);
  }

  ostrel::RangePlan plan = ostrel::PlanRanges(value, file_size);
  using Kind = ostrel::RangePlan::Kind;
  Check((plan.kind == Kind::kPartial) == !plan.ranges.empty());
  if (plan.kind == Kind::kFailedToOverlap)
    Check(file_size != 0);
  if (plan.kind != Kind::kPartial)
    return 0;
  std::int64_t sum = 0;
  for (const ostrel::ByteRange& r : plan.ranges) {
    Check(r.length <= file_size - sum);
    sum += r.length;
  }
  if (plan.ranges.size() < 2 || plan.ranges.size() > 64)
    return 0;
  const std::string boundary(60, 'b');
  ostrel::MultipartByteranges multipart(boundary, "text/plain; charset=utf-8", file_size,
                                        plan.ranges);
  std::int64_t total = 0;
  bool overflow = false;
  auto add = [&](std::int64_t n) {
    overflow = overflow || __builtin_add_overflow(total, n, &total);
  };
  std::string part;
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    multipart.Part(i, part);
    add(static_cast<std::int64_t>(part.size()));
    add(plan.ranges[i].length);
  }
  multipart.Closing(part);
  add(static_cast<std::int64_t>(part.size()));
  Check(multipart.ContentLength() == (overflow ? -1 : total));
  return 0;
}
