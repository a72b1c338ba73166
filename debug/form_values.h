// Request parameters as form values: the query string, and for POST, PUT
// and PATCH requests with an urlencoded form body also the body, whose
// values come first. An absent or empty parameter counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::debug {

class FormValues {
 public:
  // Adds the pairs of "a=1&b=2" (with "+" for a blank and %XX escapes);
  // pairs with a broken escape are left out.
  void Parse(std::string_view text);
  // The first value of `name`, or nullopt when there is none or it is empty.
  std::optional<std::string_view> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// An integer parameter: decimal with an optional sign; nullopt when absent
// or not an integer.
std::optional<long long> ParseInteger(std::optional<std::string_view> text);

}  // namespace ostrel::debug
