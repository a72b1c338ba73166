// Cleaning of the raw query of a request before it is passed to a backend.
// Free of Asio so that a fuzz target can build it alone.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Whether `raw_query` goes out unchanged: it holds no ";" and every "%" is
// followed by two hexadecimal digits.
bool IsCleanQuery(std::string_view raw_query);

// Re-encodes `raw_query` as form data into `out` (replacing its contents):
// parts split at "&", empty parts and parts holding ";" dropped, each part
// split at its first "=", name and value decoded ("%XX", "+" as a blank) and
// the part dropped when either does not decode; the pairs are written with
// names in ascending byte order (values of one name in their order), escaped
// again and joined by "&".
void ReencodeQuery(std::string_view raw_query, std::string& out);

// The query that goes to the backend: `raw_query` itself when it is clean,
// otherwise its re-encoded form stored in `storage`.
std::string_view CleanQuery(std::string_view raw_query, std::string& storage);

}  // namespace ostrel
