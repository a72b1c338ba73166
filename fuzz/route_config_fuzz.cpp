// Feeds arbitrary bytes to the route file decoder. Beyond memory safety it
// checks two properties of a successful decode: every field is valid UTF-8
// (bad input bytes and unpaired surrogates become U+FFFD), and writing the
// entries back as JSON and decoding that yields the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "config/route_config.h"

namespace {

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    ostrel::DecodedRune d = ostrel::DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.size == 1)
      return false;
    i += d.size;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string Encode(const ostrel::RouteConfig& config) {
  std::string out = "[";
  for (const auto& e : config) {
    if (out.size() > 1)
      out.push_back(',');
    out += "{\"Pattern\":";
    AppendJsonString(out, e.Pattern);
    out += ",\"Static\":";
    AppendJsonString(out, e.Static);
    out += ",\"Unix\":";
    AppendJsonString(out, e.Unix);
    out += ",\"Tcp\":";
    AppendJsonString(out, e.Tcp);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = ostrel::DecodeRouteConfig(text);
  if (!result.ok()) {
    if (result.error().text().empty())
      std::abort();
    return 0;
  }
  for (const auto& e : *result) {
    if (!IsValidUtf8(e.Pattern) || !IsValidUtf8(e.Static) || !IsValidUtf8(e.Unix) ||
        !IsValidUtf8(e.Tcp)) {
      std::abort();
    }
  }
  auto again = ostrel::DecodeRouteConfig(Encode(*result));
  if (!again.ok() || *again != *result)
    std::abort();
  return 0;
}
