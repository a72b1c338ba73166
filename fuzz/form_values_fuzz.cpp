// Query strings and form bodies of the profiling endpoints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "debug/form_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrel::debug::FormValues values;
  values.Parse(input);
  for (const auto& [key, value] : values.pairs()) {
    std::optional<std::string_view> got = values.Get(key);
    if (got && got->empty())
      __builtin_trap();  // an empty value counts as absent
    (void)ostrel::debug::ParseInteger(got);
  }
  return 0;
}
