/*
 * Reads one number by hand, refusing the whole word at the first bad digit or on overflow.
 */
#include "debug/symbol_words.h"

namespace ostrel::debug {

std::optional<std::uint64_t> ParseSymbolWord(std::string_view word) {
  unsigned base = 10;
  // A lone "0" is too short for a prefix and is read as decimal; "017" is octal and gives 15.
  if (word.size() >= 2 && word[0] == '0') {
    char p = static_cast<char>(word[1] | 0x20);
    if (p == 'x') {
      base = 16;
      word.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      word.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      word.remove_prefix(2);
    } else {
      base = 8;
      word.remove_prefix(1);
    }
  }
  // A bare prefix such as "0x" ends here.
  if (word.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base)
      return std::nullopt;
    // Tested before multiplying, since the product itself would wrap around.
    if (value > (UINT64_MAX - digit) / base)
      return std::nullopt;  // overflow
    value = value * base + digit;
  }
  return value;
}

}  // namespace ostrel::debug
