/*
 * Converts between Unix seconds and HTTP date text, using day counts from 1970-01-01 as the
 * meeting point. Formatting splits the seconds into a day and a time of day and turns the day into
 * a calendar date; parsing scans the text, checks the fields in Assemble and turns the date back
 * into a day count. AppendHttpDate does the writing for FormatHttpDate and CurrentHttpDate as
 * well. The remembered texts are thread_local, so they need no lock.
 */
#include "base/http_date.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

namespace ostrel {
namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day at the very end; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 155 / 5 = 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999 yields 399; without the last term it would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula in DaysFromCivil: day 30 gives 152 / 153 = 0 (March), day 31
  // gives 157 / 153 = 1 (April).
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move back to the civil year they open.
  return {y + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// `m` must be 1 to 12, since it indexes the table.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kLen[m - 1];
}

// Writes the last two decimal digits of `v`, zero-padded, and returns the position after them, so
// that calls can be chained. Neither this nor Put checks for room or adds a terminator.
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A small cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    // substr clips at the end of the text, so a literal that runs past it compares unequal. The
    // cursor moves only on a full match and thus never passes the end.
    if (s_.substr(pos_, lit.size()) != lit)
      return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, unsigned& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      // A failure here leaves the digits already read consumed, so a scanner that failed is not
      // reused: ParseHttpDate starts a new one for each form.
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9')
        return false;
      out = out * 10 + static_cast<unsigned>(s_[pos_++] - '0');
    }
    return true;
  }
  // The first name that matches wins, which is unambiguous because no name in the tables is a
  // prefix of another. The index counts from 0, hence the month + 1 in ParseHttpDate.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<std::int64_t> Assemble(std::int64_t year, unsigned month, unsigned day, unsigned hh,
                                     unsigned mm, unsigned ss) {
  // The month is tested first because DaysInMonth may only be called with a valid one.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59)
    return std::nullopt;
  // For 1994-11-06 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

bool Clock(Scanner& s, unsigned& hh, unsigned& mm, unsigned& ss) {
  return s.Digits(2, hh) && s.Literal(":") && s.Digits(2, mm) && s.Literal(":") && s.Digits(2, ss);
}

}  // namespace

void AppendHttpDate(std::string& out, std::int64_t unix_seconds) {
  // The form has four year digits: times outside 0000-01-01 to 9999-12-31
  // are written as the nearest end of that span.
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  // This also guarantees that the text fills exactly kHttpDateLength bytes, the size of both
  // buffers below.
  unix_seconds = std::clamp(unix_seconds, kFirst, kLast);
  // The last date formatted on this thread: one file's "Last-Modified" is
  // usually asked for many times in a row.
  thread_local std::int64_t last_seconds = kLast + 1;
  thread_local char last_text[kHttpDateLength];
  if (unix_seconds == last_seconds) {
    out.append(last_text, kHttpDateLength);
    return;
  }
  // Rounds down for times before 1970: -1 gives day -1 and second 86399, that is 23:59:59 of the
  // day before.
  std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  std::int64_t secs = unix_seconds - days * 86400;
  Civil c = CivilFromDays(days);
  // days % 7 lies in -6..6; adding 11 makes it positive and maps day 0 to index 4, "Thu". Day -1
  // gives 10 % 7 = 3, "Wed".
  std::int64_t weekday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  char text[kHttpDateLength];
  char* p = Put(text, kDays[static_cast<std::size_t>(weekday)]);
  p = Put(p, ", ");
  p = Put2(p, c.day);
  *p++ = ' ';
  p = Put(p, kMonths[c.month - 1]);
  *p++ = ' ';
  std::int64_t y = c.year;
  p = Put2(p, static_cast<unsigned>(y / 100));
  p = Put2(p, static_cast<unsigned>(y % 100));
  *p++ = ' ';
  p = Put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs % 60));
  p = Put(p, " GMT");
  std::memcpy(last_text, text, kHttpDateLength);
  last_seconds = unix_seconds;
  out.append(text, static_cast<std::size_t>(p - text));
}

std::string FormatHttpDate(std::int64_t unix_seconds) {
  std::string out;
  out.reserve(kHttpDateLength);
  AppendHttpDate(out, unix_seconds);
  return out;
}

// Each form must match the whole text. The first that does decides the result, even when Assemble
// then refuses its numbers. The weekday only has to be a known name and plays no part in the
// result.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  unsigned wd, day, month, hh, mm, ss, y4, y2;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scanner s(text);
    if (s.OneOf(kDays, wd) && s.Literal(", ") && s.Digits(2, day) && s.Literal(" ") &&
        s.OneOf(kMonths, month) && s.Literal(" ") && s.Digits(4, y4) && s.Literal(" ") &&
        Clock(s, hh, mm, ss) && s.Literal(" GMT") && s.AtEnd()) {
      return Assemble(y4, month + 1, day, hh, mm, ss);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx.
    Scanner s(text);
    if (s.OneOf(kLongDays, wd) && s.Literal(", ") && s.Digits(2, day) && s.Literal("-") &&
        s.OneOf(kMonths, month) && s.Literal("-") && s.Digits(2, y2) && s.Literal(" ") &&
        Clock(s, hh, mm, ss) && s.Literal(" GMT") && s.AtEnd()) {
      // So 94 becomes 1994 and 68 becomes 2068.
      return Assemble(y2 >= 69 ? 1900 + y2 : 2000 + y2, month + 1, day, hh, mm, ss);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994" (day padded with a blank or two digits)
    Scanner s(text);
    if (s.OneOf(kDays, wd) && s.Literal(" ") && s.OneOf(kMonths, month) && s.Literal(" ")) {
      // The separating blank is already consumed; a second one means a padded one-digit day, as in
      // "Nov  6".
      bool day_ok = s.Literal(" ") ? s.Digits(1, day) : s.Digits(2, day);
      if (day_ok && s.Literal(" ") && Clock(s, hh, mm, ss) && s.Literal(" ") && s.Digits(4, y4) &&
          s.AtEnd()) {
        return Assemble(y4, month + 1, day, hh, mm, ss);
      }
    }
  }
  return std::nullopt;
}

// The view points into this thread's cached string, and a later call on the same thread may
// rewrite it. Copy the text to keep it longer or to hand it to another thread.
std::string_view CurrentHttpDate() {
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now != cached_second) {
    cached.clear();
    // Runs only when the second has changed, so the single date AppendHttpDate remembers is not
    // displaced on every call.
    AppendHttpDate(cached, now);
    cached_second = now;
  }
  return cached;
}

}  // namespace ostrel
