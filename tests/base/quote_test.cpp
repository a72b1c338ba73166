// %q quoting of texts for log lines: escapes, printable characters kept, and
// bytes that are not UTF-8.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {
namespace {

using namespace std::string_view_literals;

TEST(Quote, Table) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"", R"("")"},
           Case{"plain text", R"("plain text")"},
           Case{R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
           // The short escapes.
           Case{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           // Other control bytes as \x and two digits.
           Case{"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
           Case{"\x1b[0m", R"("\x1b[0m")"},
           // Printable non-ASCII characters stay as they are.
           Case{"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
           Case{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
           Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
           Case{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
           // Characters that are not printable as \u and four digits, or
           // \U and eight beyond U+FFFF.
           Case{"\xc2\x85", R"("\u0085")"},              // a C1 control
           Case{"\xc2\xa0", R"("\u00a0")"},              // no-break space
           Case{"\xc2\xad", R"("\u00ad")"},              // soft hyphen
           Case{"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
           Case{"\xe2\x80\xa8", R"("\u2028")"},          // line separator
           Case{"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
           Case{"\xee\x80\x80", R"("\ue000")"},          // private use
           Case{"\xef\xbf\xbe", R"("\ufffe")"},          // noncharacter
           Case{"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a tag character
           Case{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
           // Bytes that are not UTF-8, one \x escape per byte.
           Case{"\xff", R"("\xff")"},
           Case{"\x80", R"("\x80")"},  // a lone continuation
           Case{"\xc3", R"("\xc3")"},  // cut short
           Case{"\xc3(", R"("\xc3(")"},
           Case{"\xe6\x97", R"("\xe6\x97")"},
           Case{"\xc0\x80", R"("\xc0\x80")"},                  // overlong
           Case{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
           Case{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
           Case{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
           Case{"ok\xffok\xc3\xa9", "\"ok\\xffok\xc3\xa9\""},
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, AppendQuotedAppends) {
  std::string out = "x=";
  AppendQuoted(out, "a\nb");
  EXPECT_EQ(out, R"(x="a\nb")");
}

// Every code point that UTF-8 can carry decodes back to itself from its
// encoding; the ones it cannot (surrogates) do not.
TEST(Quote, RunesRoundTrip) {
  for (char32_t r = 0; r <= 0x10FFFF; r += (r < 0x1000 ? 1 : 97)) {
    std::string encoded;
    AppendRune(encoded, r);
    DecodedRune d = DecodeRune(encoded);
    if (r >= 0xD800 && r <= 0xDFFF) {
      EXPECT_EQ(d.size, 1u) << std::hex << static_cast<std::uint32_t>(r);
      continue;
    }
    ASSERT_EQ(d.rune, r) << std::hex << static_cast<std::uint32_t>(r);
    ASSERT_EQ(d.size, encoded.size()) << std::hex << static_cast<std::uint32_t>(r);
  }
  EXPECT_EQ(DecodeRune("").size, 1u);
}

}  // namespace
}  // namespace ostrel
