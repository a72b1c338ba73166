// Feeds arbitrary text to the HTTP date parser and arbitrary times to the
// formatter. A parsed date formats back to a text that parses to the same
// time; every formatted time is a 29-byte IMF-fixdate that parses back to
// the time (clamped to the years 0 to 9999 the form can hold).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/http_date.h"

namespace {

constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59

void Check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = ostrel::ParseHttpDate(text)) {
    Check(*parsed >= kFirst && *parsed <= kLast);
    Check(ostrel::ParseHttpDate(ostrel::FormatHttpDate(*parsed)) == *parsed);
  }
  if (size >= 8) {
    std::int64_t t;
    std::memcpy(&t, data, sizeof t);
    std::string formatted = ostrel::FormatHttpDate(t);
    Check(formatted.size() == 29);
    Check(ostrel::ParseHttpDate(formatted) == std::clamp(t, kFirst, kLast));
  }
  return 0;
}
