// The ASCII string helpers of the HTTP code: field names, tokens, lists,
// numbers, percent-decoding and HTML escaping.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {
namespace {

using namespace std::string_view_literals;

// Letters are upper case at the start and after a hyphen, lower case elsewhere. Other punctuation
// starts no new word ("X_y.z~!"), and a leading digit uses up the first position ("1st-Field").
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
    bool already_canonical;
  };
  for (const Case& c : {
           Case{"", "", true},
           Case{"host", "Host", false},
           Case{"Content-Type", "Content-Type", true},
           Case{"cONTENT-tYPE", "Content-Type", false},
           Case{"x-forwarded-for", "X-Forwarded-For", false},
           Case{"-x", "-X", false},
           Case{"a--b", "A--B", false},
           Case{"www-authenticate", "Www-Authenticate", false},
           Case{"1st-field", "1st-Field", false},
           Case{"x_y.z~!", "X_y.z~!", false},
           // A byte outside the token set keeps the name as it is.
           Case{"bad name", "bad name", true},
           Case{"x:y", "x:y", true},
           Case{"caf\xc3\xa9", "caf\xc3\xa9", true},
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
    // Names that conversion leaves untouched because of an invalid byte count as canonical too,
    // hence true for "bad name".
    EXPECT_EQ(IsCanonicalHeaderKey(c.in), c.already_canonical);
    // Converting twice must equal converting once, for invalid names as well.
    EXPECT_TRUE(IsCanonicalHeaderKey(CanonicalHeaderKey(c.in)));
  }
}

TEST(Tokens, CharactersAndLists) {
  EXPECT_TRUE(IsToken("GET"));
  // The fifteen punctuation characters allowed in a token, with both ends of the digit and letter
  // ranges.
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09azAZ"));
  // Includes DEL (0x7f), which sits just past the allowed '~' (0x7e), and the empty string, which
  // is no token.
  for (std::string_view bad : {""sv, "a b"sv, "a:b"sv, "a\"b"sv, "(x)"sv, "a\x7f"sv, "\xc3\xa9"sv,
                               "a,b"sv, "a/b"sv, "a\tb"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(IsToken(bad));
  }

  struct Case {
    std::string_view list, token;
    bool has;
  };
  // Whole elements are compared, ignoring case and surrounding blanks; "closed" and "x-close"
  // would catch a mere substring search.
  for (const Case& c : {
           Case{"close", "close", true},
           Case{"Keep-Alive, CLOSE", "close", true},
           Case{" \tupgrade\t , x", "upgrade", true},
           Case{"closed", "close", false},
           Case{"x-close, close-x", "close", false},
           Case{"", "close", false},
       }) {
    SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.token));
    EXPECT_EQ(HasToken(c.list, c.token), c.has);
  }

  std::vector<std::string> elements;
  // The commas cut this into six pieces, three of them blank and skipped. The others lose their
  // outer blanks, but "c d" keeps its inner space.
  ForEachListElement(" a, ,b\t,,  c d ,", [&](std::string_view e) { elements.emplace_back(e); });
  EXPECT_EQ(elements, (std::vector<std::string>{"a", "b", "c d"}));
}

TEST(CaseAndTrimming, Table) {
  EXPECT_EQ(ToLowerAscii("MiXeD-Case 123 \xc3\x89"), "mixed-case 123 \xc3\x89");
  EXPECT_TRUE(EqualFoldAscii("Content-LENGTH", "content-length"));
  // One text is a prefix of the other, so the lengths must count too.
  EXPECT_FALSE(EqualFoldAscii("content-length", "content-lengt"));
  // The second bytes, 0x89 and 0xa9, differ by just the 0x20 that separates ASCII cases, so
  // folding by that bit alone would wrongly match them.
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));  // ASCII letters only
  EXPECT_FALSE(EqualFoldAscii("[", "{"));                // 0x5B and 0x7B differ by 0x20 too

  EXPECT_EQ(TrimOws(" \t a b \t"), "a b");
  // Optional whitespace is space and tab only; line ends stay unless TrimSet is given them.
  EXPECT_EQ(TrimOws("\r\na\r\n"), "\r\na\r\n");
  EXPECT_EQ(TrimOws(" \t "), "");
  EXPECT_EQ(TrimSet("\r\n 5 \r\n", " \t\r\n"), "5");
  EXPECT_EQ(TrimSet("xxyxx", "x"), "y");
  EXPECT_EQ(TrimSet("xxx", "x"), "");
}

TEST(Numbers, DecimalAndHex) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // Only digits are accepted, with no sign, blank or prefix. One past the largest value is
  // refused, not wrapped or clamped, while leading zeros do no harm.
  for (const Case& c : {
           Case{"0", 0},
           Case{"007", 7},
           Case{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
           Case{"9223372036854775808", std::nullopt},
           Case{"99999999999999999999", std::nullopt},
           Case{"", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"+1", std::nullopt},
           Case{" 1", std::nullopt},
           Case{"1 ", std::nullopt},
           Case{"1x", std::nullopt},
           Case{"0x10", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseDecimalInt64(c.in), c.want);
  }

  std::string out;
  AppendDecimal(out, 0);
  out += ' ';
  AppendDecimal(out, -42);
  out += ' ';
  // The smallest value has no positive counterpart in 64 bits, so an implementation that simply
  // negates first would overflow.
  AppendDecimal(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "0 -42 -9223372036854775808");
  out.clear();
  AppendHexLower(out, 0);
  out += ' ';
  AppendHexLower(out, 0xc013);
  out += ' ';
  AppendHexLower(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "0 c013 ffffffffffffffff");

  // std::stoi in base 16 serves as the independent reference.
  for (char c : std::string_view("0123456789abcdefABCDEF")) {
    SCOPED_TRACE(c);
    EXPECT_EQ(HexDigitValue(c), std::stoi(std::string(1, c), nullptr, 16));
  }
  // Mostly the direct neighbours of the valid ranges: '/' and ':' around the digits, '@' and 'G',
  // '`' and 'g' around the letters. The sv suffix keeps the NUL and the space after it in the
  // loop.
  for (char c : std::string_view("gG/:@`\0 "sv))
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string_view> want;
  };
  // Decoding is a single pass: in "a+b%2B" the decoded plus is not turned into a space afterwards,
  // and "%%41" fails at its first percent sign instead of yielding "%A".
  for (const Case& c : {
           Case{"", false, ""},
           Case{"plain", false, "plain"},
           Case{"a%20b%2Fc%2fd", false, "a b/c/d"},
           Case{"%00%ff%C3%A9", false, "\x00\xff\xc3\xa9"sv},
           Case{"a+b", false, "a+b"},
           Case{"a+b%2B", true, "a b+"},
           Case{"100%", false, std::nullopt},
           Case{"%4", false, std::nullopt},
           Case{"%zz", false, std::nullopt},
           Case{"%%41", false, std::nullopt},
           Case{"%4g", false, std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.in));
    // The old content must be replaced, not appended to.
    std::string out = "left over";
    bool ok = PercentDecode(c.in, out, c.plus_is_space);
    EXPECT_EQ(ok, c.want.has_value());
    // After a failure the content of `out` is left unchecked, so callers should not rely on it.
    if (c.want) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

TEST(AppendHtmlEscaped, EscapesTheFiveCharacters) {
  std::string out = "<p>";
  // Text already in `out` stays unescaped, and an existing "&amp;" is escaped again, since
  // entities in the input are not recognised.
  AppendHtmlEscaped(out, "a&b<c>d\"e'f \xc3\xa9&amp;");
  EXPECT_EQ(out, "<p>a&amp;b&lt;c&gt;d&#34;e&#39;f \xc3\xa9&amp;amp;");
}

// The word-at-a-time scan must agree with a byte-by-byte one for every byte
// value at every position, next to high bytes (whose borrows could hide or
// invent a match) and at every tail length.
TEST(AnyControlByte, AgreesWithAByteByByteScan) {
  // Applies the same predicate as the call under test, so a mismatch points to the scan and not to
  // the definition of a control byte.
  auto naive = [](const std::string& s) {
    for (char c : s) {
      if (IsControlExceptTab(static_cast<unsigned char>(c)))
        return true;
    }
    return false;
  };
  // Besides high bytes, the fillers include tab, the exempt control, and space (0x20), the first
  // value above the control range.
  for (char filler : {'a', '\x80', '\xff', '\t', ' '}) {
    // With eight-byte words, lengths 0 to 19 give none or one whole word with every tail from 0 to
    // 7, and two words with tails up to 3.
    for (std::size_t len = 0; len <= 19; ++len) {
      std::string base(len, filler);
      // Covers the filler alone, and the empty string, for which the loop below does not run.
      ASSERT_EQ(AnyControlByte(base, IsControlExceptTab), naive(base)) << len;
      for (std::size_t at = 0; at < len; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string s = base;
          s[at] = static_cast<char>(b);
          // Stops at the first mismatch, as up to 243200 combinations (5 fillers, 190 positions,
          // 256 values) could otherwise each report one.
          ASSERT_EQ(AnyControlByte(s, IsControlExceptTab), naive(s))
              << "filler " << int(filler) << " len " << len << " at " << at << " byte " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
