// The query cleaner: any query comes out clean, and cleaning is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/query_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string storage;
  std::string_view cleaned = ostrel::CleanQuery(query, storage);
  if (!ostrel::IsCleanQuery(cleaned))
    std::abort();
  if (ostrel::IsCleanQuery(query) && cleaned != query)
    std::abort();
  std::string again_storage;
  std::string cleaned_copy(cleaned);
  if (ostrel::CleanQuery(cleaned_copy, again_storage) != cleaned_copy)
    std::abort();
  // Re-encoding a clean re-encoding gives it back unchanged.
  if (!ostrel::IsCleanQuery(query)) {
    std::string twice;
    ostrel::ReencodeQuery(cleaned_copy, twice);
    if (twice != cleaned_copy)
      std::abort();
  }
  return 0;
}
