/*
 * Decides whether a raw query can go to the backend as it came and rewrites it if not. CleanQuery
 * returns the caller's own view when IsCleanQuery finds nothing to object to; otherwise
 * ReencodeQuery decodes, sorts and escapes the pairs into the caller's storage. The result is a
 * view of one or the other, so both must stay alive and unchanged while it is used.
 */
#include "proxy/query_clean.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace ostrel {
namespace {

void AppendEscapedComponent(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: "/" is 0x2F and
      // becomes "%2F".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

}  // namespace

bool IsCleanQuery(std::string_view raw_query) {
  for (std::size_t i = 0; i < raw_query.size(); ++i) {
    char c = raw_query[i];
    if (c == ';')
      return false;
    if (c == '%') {
      // Both digits must lie inside the query. In "a%4" the "%" is at index 1, and 1 + 2 reaches
      // the size 3, so the query is not clean.
      if (i + 2 >= raw_query.size())
        return false;
      if (HexDigitValue(raw_query[i + 1]) < 0 || HexDigitValue(raw_query[i + 2]) < 0)
        return false;
      i += 2;
    }
  }
  return true;
}

void ReencodeQuery(std::string_view raw_query, std::string& out) {
  struct Pair {
    std::string name;
    std::string value;
  };
  std::vector<Pair> pairs;
  std::string name;
  std::string value;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos)
      continue;
    std::size_t eq = part.find('=');
    std::string_view raw_name = part.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!PercentDecode(raw_name, name, true) || !PercentDecode(raw_value, value, true))
      continue;
    // The pair gets copies, because name and value serve as decode buffers for the next part too.
    pairs.push_back({name, value});
  }
  // For example, "b=2&a=%zz&b=1&a=3" loses its second part and comes out as "a=3&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.name < b.name; });
  out.clear();
  for (const Pair& p : pairs) {
    // A written pair leaves at least "=" in out, even with an empty name, so an empty out marks
    // the first pair.
    if (!out.empty())
      out.push_back('&');
    AppendEscapedComponent(out, p.name);
    out.push_back('=');
    AppendEscapedComponent(out, p.value);
  }
}

std::string_view CleanQuery(std::string_view raw_query, std::string& storage) {
  if (IsCleanQuery(raw_query))
    return raw_query;
  ReencodeQuery(raw_query, storage);
  return storage;
}

}  // namespace ostrel
