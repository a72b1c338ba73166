// The HTTP date forms the conditional headers are read in.
#include "base/http_date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// The whole text has to match one of three layouts, with nothing before or after it. A two-digit
// year belongs to the form with the full weekday name, where 94 and 70 become 1994 and 1970 and 00
// becomes 2000. The asctime form pads a one-digit day with a space or a zero.
TEST(ParseHttpDateTest, ThreeForms) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string text;
    // Absence marks rejected text, because 0 and -1 are real times here.
    std::optional<std::int64_t> want;
  };
  // The last row passes its length, 30, by hand so that the NUL after the 29 characters becomes
  // part of the string and has to be rejected.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // two-digit 00..68 are 20xx
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // The weekday is checked for form only.
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},
      // Invalid forms and values.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(FormatHttpDateTest, RoundTrip) {
  // The times include both ends of what a four-digit year can hold, a negative time and a leap day
  // in a century year.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{784111777},
                         std::int64_t{951782400} /* 29 Feb 2000 */, std::int64_t{4102444800},
                         std::int64_t{-62167219200} /* 0000-01-01 */,
                         std::int64_t{253402300799} /* 9999-12-31 23:59:59 */}) {
    SCOPED_TRACE(t);
    std::string text = FormatHttpDate(t);
    // The form has a fixed width, which is why year 0 is written as 0000.
    EXPECT_EQ(text.size(), 29u);
    EXPECT_EQ(ParseHttpDate(text), t) << text;
  }
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(FormatHttpDateTest, ExtremeTimesDoNotOverflow) {
  // Any time a file system may report; the form has room for years 0 to 9999.
  EXPECT_EQ(FormatHttpDate(INT64_MIN), "Sat, 01 Jan 0000 00:00:00 GMT");
  // Times outside the four-digit years are clamped to the nearer end; 253402300800 is one second
  // past the last valid time and already yields that last one.
  EXPECT_EQ(FormatHttpDate(INT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(FormatHttpDate(253402300800), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
}  // namespace ostrel
