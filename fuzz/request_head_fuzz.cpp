// The request-head reader: finding the end of a head in pieces and parsing it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http1_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Scanning one byte at a time must find the same end as one scan of all.
  std::size_t from = 0;
  std::size_t whole = ostrel::FindHeadEnd(input, from);
  std::size_t incremental = std::string_view::npos;
  from = 0;
  for (std::size_t n = 1; n <= input.size(); ++n) {
    incremental = ostrel::FindHeadEnd(input.substr(0, n), from);
    if (incremental != std::string_view::npos)
      break;
  }
  if (incremental != whole)
    __builtin_trap();
  if (whole == std::string_view::npos)
    return 0;
  ostrel::Request request;
  ostrel::HeadInfo info;
  ostrel::HeadError error = ostrel::ParseRequestHead(input.substr(0, whole), request, info);
  (void)ostrel::EarlyAnswer(error);
  if (error == ostrel::HeadError::kNone) {
    // The escaped path of a parsed target always describes its decoded path.
    std::string escaped = request.url.EscapedPath();
    if (!ostrel::IsValidEscapedPath(escaped, request.url.path))
      __builtin_trap();
    if (request.header.Has("Host") || request.header.Has("Transfer-Encoding"))
      __builtin_trap();
  }
  return 0;
}
