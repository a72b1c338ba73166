#include "base/strings.h"

#include <array>
#include <charconv>

namespace ostrel {
using strings_detail::kTokenTable;

bool IsToken(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (!kTokenTable[static_cast<unsigned char>(c)])
      return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToLowerAscii(c);
  return out;
}

std::string_view TrimSet(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos)
    return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

void CanonicalHeaderKeyInto(std::string_view name, std::string& out) {
  out.assign(name);
  for (char c : name) {
    if (!kTokenTable[static_cast<unsigned char>(c)])
      return;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpperAscii(c) : ToLowerAscii(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalHeaderKeyInto(name, out);
  return out;
}

bool IsCanonicalHeaderKey(std::string_view name) {
  // One pass: a byte outside the token set means the name stays as it is.
  bool canonical = true;
  bool upper = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (!kTokenTable[c])
      return true;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z'))
      canonical = false;
    upper = c == '-';
  }
  return canonical;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = TrimOws(value.substr(0, comma));
    if (EqualFoldAscii(element, token))
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return v;
}

void AppendDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

void AppendHexLower(std::string& out, std::uint64_t v) {
  char buf[20];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, ptr);
}

}  // namespace ostrel
