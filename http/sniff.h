#pragma once

#include <span>
#include <string_view>

namespace ostrel {

// The media type detected from the first (at most 512) bytes of a body, after
// the WHATWG MIME Sniffing Standard.
std::string_view SniffMediaType(std::span<const char> data);
inline std::string_view SniffMediaType(std::string_view data) {
  return SniffMediaType(std::span<const char>(data.data(), data.size()));
}

}  // namespace ostrel
