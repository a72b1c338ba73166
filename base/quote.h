// Quoting of texts for log lines and error messages.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Returns `s` between double quotes, with backslash escapes for the double
// quote, the backslash and every non-printable character: the short escapes
// (\a \b \f \n \r \t \v) where one exists, \xNN for a byte that is not valid
// UTF-8, \uNNNN or \UNNNNNNNN for a non-printable character. Printable
// characters, non-ASCII ones included, stay as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Whether the Unicode code point is printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintableRune(char32_t r);

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and
// its length; an invalid or truncated sequence yields U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace ostrel
