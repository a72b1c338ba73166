/*
 * Splits urlencoded text into decoded name and value pairs kept in order of arrival, so that text
 * parsed first wins a lookup, and turns a looked-up value into an integer.
 */
#include "debug/form_values.h"

#include <charconv>

#include "base/strings.h"

namespace ostrel::debug {

void FormValues::Parse(std::string_view text) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty())
      continue;
    std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!PercentDecode(pair.substr(0, eq), key, true))
      continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true))
      continue;
    pairs_.emplace_back(std::move(key), std::move(value));
  }
}

std::optional<std::string_view> FormValues::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) {
      // An empty first value ends the search: after "a=&a=2", a lookup of "a" yields nullopt, not
      // "2".
      if (value.empty())
        return std::nullopt;
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::optional<long long> ParseInteger(std::optional<std::string_view> text) {
  if (!text)
    return std::nullopt;
  std::string_view s = *text;
  // from_chars takes no leading plus, so one is dropped; "+-5" keeps its plus and fails.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-')
    s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return std::nullopt;
  return v;
}

}  // namespace ostrel::debug
