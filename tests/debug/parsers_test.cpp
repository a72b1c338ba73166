/*
 * Pins down the text parsers in the debug headers and the deadline arithmetic of profile waits.
 * Table cases hand a string to a parser and compare the result: an empty optional for a refused
 * symbol word, form value or integer, the caller's or a built-in default for a refused duration.
 * The word reader has state, so its tests go through Split, which feeds input in pieces and must
 * call Finish after the last one to get a word that no "+" closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/form_values.h"
#include "debug/profile_duration.h"
#include "debug/symbol_words.h"

namespace ostrel::debug {
namespace {

TEST(SymbolWords, NumberForms) {
  struct Case {
    std::string_view word;
    std::optional<std::uint64_t> want;
  };
  // The prefix picks the base, and a bare leading zero means octal: 011356 is 4096+512+192+40+6 =
  // 4846, while "09" is refused because 9 is no octal digit. Values stop at 64 bits, so
  // 18446744073709551615 passes and one more is refused instead of wrapping.
  const Case cases[] = {
      {"4846", 4846},
      {"0x12ee", 0x12ee},
      {"0X12EE", 0x12ee},
      {"0o11356", 4846},
      {"0O11356", 4846},
      {"011356", 4846},
      {"0b1001011101110", 4846},
      {"0B1001011101110", 4846},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b102", std::nullopt},
      {"09", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(ParseSymbolWord(c.word), c.want);
  }
}

// Returns the words reported before a failing Feed and leaves Finish out in that case, so a test
// can tell words already delivered from the one that did not fit.
std::vector<std::string> Split(const std::vector<std::string>& pieces, bool* failed) {
  std::vector<std::string> words;
  auto on_word = [&](std::string_view w) { words.emplace_back(w); };
  SymbolWordReader reader;
  *failed = false;
  for (const std::string& p : pieces) {
    if (!reader.Feed(p, on_word)) {
      *failed = true;
      return words;
    }
  }
  reader.Finish(on_word);
  return words;
}

TEST(SymbolWords, SplitsAtPlusAcrossPieces) {
  bool failed;
  // A piece boundary does not end a word: "2" and "3+" join to "23". The "+" that opens the last
  // piece closes an empty word, and "4" comes out at Finish.
  EXPECT_EQ(Split({"0x1+", "2", "3+", "+4"}, &failed),
            (std::vector<std::string>{"0x1", "23", "", "4"}));
  EXPECT_FALSE(failed);
  // Nothing follows the "+", so Finish adds no empty word.
  EXPECT_EQ(Split({"1+"}, &failed), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Split({}, &failed), (std::vector<std::string>{}));
}

TEST(SymbolWords, BufferBoundsOneWord) {
  bool failed;
  // A word and its "+" fill the 4096-byte buffer at most.
  std::string fits(4095, '1');
  EXPECT_EQ(Split({fits + "+2"}, &failed).size(), 2u);
  EXPECT_FALSE(failed);
  // "7" is delivered before the failure. The next word has 4096 digits and would need 4097 bytes
  // with its "+".
  EXPECT_EQ(Split({"7+" + fits + "1+2"}, &failed), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(failed);
  // A last word without "+" must leave room in the buffer.
  EXPECT_EQ(Split({fits.substr(1)}, &failed).size(), 1u);
  EXPECT_FALSE(failed);
  // The pieces add up to 4096 bytes without a "+", which leaves no room, whereas the 4094 bytes
  // above pass.
  EXPECT_EQ(Split({fits.substr(0, 2000), fits.substr(0, 2096)}, &failed).size(), 0u);
  EXPECT_TRUE(failed);
}

TEST(FormValues, FirstValueWinsAndEmptyIsAbsent) {
  FormValues body;
  body.Parse("debug=1&x=%zz&y=a+b%21&gc=&empty");
  // Values add up over Parse calls and the earlier one keeps its place, so even the empty gc of
  // the first call hides gc=1 here.
  body.Parse("debug=2&gc=1&seconds=5");
  EXPECT_EQ(body.Get("debug"), "1");
  EXPECT_EQ(body.Get("y"), "a b!");
  EXPECT_EQ(body.Get("x"), std::nullopt);   // broken escape: the pair is left out
  EXPECT_EQ(body.Get("gc"), std::nullopt);  // the first value is empty
  EXPECT_EQ(body.Get("empty"), std::nullopt);
  EXPECT_EQ(body.Get("seconds"), "5");
  EXPECT_EQ(body.Get("nothing"), std::nullopt);
}

TEST(FormValues, Integers) {
  EXPECT_EQ(ParseInteger("12"), 12);
  EXPECT_EQ(ParseInteger("-3"), -3);
  EXPECT_EQ(ParseInteger("+4"), 4);
  EXPECT_EQ(ParseInteger(std::nullopt), std::nullopt);
  for (std::string_view bad : {"", "abc", "1.5", "+-1", "99999999999999999999", " 1"})
    EXPECT_EQ(ParseInteger(bad), std::nullopt) << bad;
}

TEST(ProfileDuration, SecondsAndDefaults) {
  EXPECT_EQ(PositiveSecondsOr("5", 30), 5);
  // The largest signed 64-bit number still counts as given; one more overflows and falls back to
  // 30.
  EXPECT_EQ(PositiveSecondsOr("9223372036854775807", 30), 9223372036854775807);
  for (std::string_view fallback : {"0", "-1", "abc", "9223372036854775808"})
    EXPECT_EQ(PositiveSecondsOr(fallback, 30), 30) << fallback;
  using std::chrono::milliseconds;
  EXPECT_EQ(TraceDuration("0.25"), milliseconds(250));
  // A plain number too large to wait for is capped at a day, while the exponent form "1e3" below
  // is not read as a number and gives the default second.
  EXPECT_EQ(TraceDuration("1" + std::string(300, '0')), std::chrono::hours(24));
  for (std::string_view fallback : {"0", "-2", "abc", "1e3", "inf", "nan"})
    EXPECT_EQ(TraceDuration(fallback), milliseconds(1000)) << fallback;
}

// Seconds in nanoseconds overflow from 9223372037 s on (and sooner when
// added to the present moment): such waits end at the clock's last moment.
TEST(ProfileDuration, DeadlinesBeyondTheClockStopAtItsEnd) {
  using std::chrono::seconds;
  const ProfileClock::time_point now = ProfileClock::now();
  const ProfileClock::time_point end = ProfileClock::time_point::max();
  EXPECT_EQ(DeadlineAfter(now, 30), now + seconds(30));
  for (long long far : {9223372036LL, 9223372037LL, 9223372036854775807LL})
    EXPECT_EQ(DeadlineAfter(now, far), end) << far;
  // Near the clock's end, the last whole second that fits still counts.
  const ProfileClock::time_point late = end - seconds(10) - std::chrono::nanoseconds(1);
  // From late, 10 s end one nanosecond before the clock's last moment, so the exact sum is
  // returned; 11 s would pass it and are cut to end.
  EXPECT_EQ(DeadlineAfter(late, 10), late + seconds(10));
  EXPECT_EQ(DeadlineAfter(late, 11), end);
  EXPECT_EQ(DeadlineAfter(ProfileClock::time_point(), 1), ProfileClock::time_point(seconds(1)));
}

}  // namespace
}  // namespace ostrel::debug
