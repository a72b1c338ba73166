/*
 * Writes byte strings as double-quoted, escaped text and holds the UTF-8 decoding and encoding
 * this rests on. AppendQuoted handles ASCII bytes itself and passes the rest to DecodeRune;
 * IsPrintableRune then decides whether a character is copied or escaped. DecodeRune reports a
 * length of at least 1 even for bad input, which keeps that loop moving. AppendRune is the
 * encoding counterpart of DecodeRune.
 */
#include "base/quote.h"

#include <algorithm>
#include <array>

namespace ostrel {
namespace {

// Ranges of code points that are not printable beyond the C0/C1 controls:
// separators other than the ASCII space, format characters, private use,
// noncharacters and surrogates. Unassigned code points in assigned planes
// are treated as printable; the table covers what shows up in practice.
struct Range {
  // Both ends are inclusive.
  char32_t lo, hi;
};
// Must stay sorted by `lo` and free of overlaps, because IsPrintableRune searches it by bisection.
constexpr std::array<Range, 24> kNotPrintable{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0xFFFFF}, {0x100000, 0x10FFFF},
}};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros; higher bits of `v` are
// dropped.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i)
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0))
    return false;
  if (r < 0x7F)
    return true;
  if (r > 0x10FFFF)
    return false;
  // Noncharacters at the end of every plane.
  if ((r & 0xFFFE) == 0xFFFE)
    return false;
  // Finds the first range that starts after `r`, so the one before it is the only one that can
  // hold `r`. U+200B steps back to 0x2000..0x200F and is not printable; U+2010 steps back to the
  // same range but lies past its end.
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == kNotPrintable.begin())
    return true;
  --it;
  return r > it->hi;
}

DecodedRune DecodeRune(std::string_view s) {
  // Empty input also reports length 1, so callers test for the end of the text first.
  constexpr DecodedRune kBad{0xFFFD, 1};
  if (s.empty())
    return kBad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return {b0, 1};
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1))
      return kBad;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2))
      return kBad;
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms, such as E0 80 80 for 0, and surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))
      return kBad;
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3))
      return kBad;
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // Refuses overlong forms and values past the last code point: F4 90 80 80 would give 0x110000.
    if (r < 0x10000 || r > 0x10FFFF)
      return kBad;
    return {r, 4};
  }
  return kBad;
}

// The size of `r` picks the number of bytes; the lead byte takes the top bits and each later byte
// six more. U+00E9 becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advance before the switch: its `continue` statements go straight to the next round of the
      // loop.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        // Control characters without a short escape take this form too, so 0x7F becomes \x7f.
        out += "\\x";
        AppendHex(out, c, 2);
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The length tells a bad byte from a genuine U+FFFD, which decodes with length 3 and is copied
    // as printable. Only the bad byte is escaped, and decoding resumes at the next one.
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (IsPrintableRune(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace ostrel
