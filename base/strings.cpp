/*
 * Implements byte-wise ASCII helpers for header names, lists, escapes and numbers, none of which
 * depend on the locale. Header names go through the lookup tables of the header, which encode both
 * letter case and token membership. The Append functions extend `out`, while
 * CanonicalHeaderKeyInto and PercentDecode replace its contents.
 */
#include "base/strings.h"

#include <array>
#include <charconv>

namespace ostrel {
using strings_detail::kTokenTable;

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToLowerAscii(c);
  return out;
}

void CanonicalHeaderKeyInto(std::string_view name, std::string& out) {
  out.assign(name);
  // A failed rewrite leaves `out` partly changed, so the name is copied again. For that, `name`
  // must not view the bytes of `out`.
  if (!CanonicalizeHeaderKey(out.data(), out.size()))
    out.assign(name);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalHeaderKeyInto(name, out);
  return out;
}

bool IsCanonicalHeaderKey(std::string_view name) {
  // A byte outside the token set means the name stays as it is.
  bool upper = true;
  bool canonical = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    unsigned char want = strings_detail::kCanonicalTable[upper][c];
    if (want == 0)
      return true;
    // No early exit on a mismatch: a later byte outside the token set still makes the answer true,
    // as in "foo bar".
    canonical &= want == c;
    upper = c == '-';
  }
  return canonical;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = TrimOws(value.substr(0, comma));
    // Elements are compared whole, so "close" is not found in "closed".
    if (EqualFoldAscii(element, token))
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// On failure `out` keeps what was decoded so far. `in` must not view `out`, which is cleared
// first.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size())
        return false;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips both digits, so output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  // from_chars would accept a leading minus sign, so everything but digits is refused beforehand.
  // Overflow is left to from_chars: 9223372036854775808 yields nullopt.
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
  // The longest value takes 20 characters with its sign, so the conversion cannot run out of room.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

void AppendHexLower(std::string& out, std::uint64_t v) {
  // 64 bits need at most 16 digits.
  char buf[20];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, ptr);
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace ostrel
