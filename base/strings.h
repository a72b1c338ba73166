// Small ASCII string helpers shared by the HTTP code.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

namespace strings_detail {

// ASCII letters and digits plus the bytes of `extra`.
constexpr std::array<bool, 256> AlnumAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (char c : extra)
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
inline constexpr std::array<bool, 256> kTokenTable = AlnumAnd("!#$%&'*+-.^_`|~");
inline constexpr std::array<unsigned char, 256> kLowerTable = MakeLowerTable();

// Canonical field-name bytes: [0][c] for a byte after a letter or digit
// (lower case), [1][c] for the first byte and a byte after '-' (upper case);
// 0 for bytes outside the token set.
constexpr std::array<std::array<unsigned char, 256>, 2> MakeCanonicalTable() {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenTable[c])
      continue;
    t[0][c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t[1][c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}
inline constexpr auto kCanonicalTable = MakeCanonicalTable();

}  // namespace strings_detail

// Whether some byte of `s` passes `test`, an exact test of one byte that
// can only pass control bytes (below 0x20, and 0x7F). Eight bytes are
// checked at a time and only a word holding a control byte is looked at
// byte by byte: the header values and targets this scans rarely hold one.
template <class Test>
bool AnyControlByte(std::string_view s, Test test) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::uint64_t del = word ^ (kOnes * 0x7F);
    // High bit set in some byte when a byte is below 0x20 or equal to 0x7F.
    if (((((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del)) & kHighs) == 0)
      continue;
    for (int i = 0; i < 8; ++i) {
      if (test(static_cast<unsigned char>(p[i])))
        return true;
    }
  }
  for (; n > 0; ++p, --n) {
    if (test(static_cast<unsigned char>(*p)))
      return true;
  }
  return false;
}

// A hash for unordered containers keyed by std::string that looks up
// std::string_view keys without building a string.
struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Control bytes other than the tab: not allowed in field values.
inline bool IsControlExceptTab(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Token characters of HTTP field names and methods (RFC 9110, section 5.6.2).
inline bool IsTokenChar(unsigned char c) {
  return strings_detail::kTokenTable[c];
}
inline bool IsToken(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (!strings_detail::kTokenTable[static_cast<unsigned char>(c)])
      return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes of `in` into `out` ("+" as a blank when
// `plus_is_space`). False when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space = false);

inline char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
std::string ToLowerAscii(std::string_view s);

// Compares two texts ignoring ASCII letter case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (strings_detail::kLowerTable[static_cast<unsigned char>(a[i])] !=
        strings_detail::kLowerTable[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

// Removes leading and trailing bytes that appear in `set`.
inline std::string_view TrimSet(std::string_view s, std::string_view set) {
  auto in_set = [&set](char c) {
    for (char t : set) {
      if (c == t)
        return true;
    }
    return false;
  };
  std::size_t b = 0, e = s.size();
  while (b < e && in_set(s[b]))
    ++b;
  while (e > b && in_set(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}
// Blanks and tabs.
inline std::string_view TrimOws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return s.substr(b, e - b);
}

// Rewrites the n bytes at `name` in canonical field-name form; false (with
// the bytes partly rewritten) when one is outside the token set.
inline bool CanonicalizeHeaderKey(char* name, std::size_t n) {
  bool upper = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    unsigned char canonical = strings_detail::kCanonicalTable[upper][c];
    if (canonical == 0)
      return false;
    name[i] = static_cast<char>(canonical);
    upper = c == '-';
  }
  return true;
}

// Writes a field name in canonical form into `out`: the first letter and
// every letter after a hyphen upper case, all others lower case. A name that
// holds anything but token characters is copied unchanged.
void CanonicalHeaderKeyInto(std::string_view name, std::string& out);
std::string CanonicalHeaderKey(std::string_view name);
// Whether `name` is already in canonical form (or must stay unchanged).
bool IsCanonicalHeaderKey(std::string_view name);

// Whether the comma-separated list `value` holds `token` as one of its
// elements (elements trimmed of blanks and tabs, ASCII case ignored).
bool HasToken(std::string_view value, std::string_view token);

// Parses a non-empty run of decimal digits fitting a signed 64-bit integer.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view s);

// Appends the decimal form of `v`.
void AppendDecimal(std::string& out, std::int64_t v);
// Appends `v` in lower-case hexadecimal without leading zeros.
void AppendHexLower(std::string& out, std::uint64_t v);

// Calls fn(element) for every element of the comma-separated list `list`,
// with blanks and tabs around it trimmed; empty elements are skipped.
template <class F>
void ForEachListElement(std::string_view list, F&& fn) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = TrimOws(list.substr(0, comma));
    if (!element.empty())
      fn(element);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
}

// Appends `s` with "&", "<", ">", the double quote and "'" written as HTML
// character references ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;").
void AppendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace ostrel
