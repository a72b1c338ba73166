#include "http/http1_head.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/reason_phrase.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

void AppendCode(std::string& out, int code) {
  char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                    static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10)};
  out.append(digits, 3);
}

std::string MakeStatusLine(bool http11, int code) {
  std::string out(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendCode(out, code);
  std::string_view reason = ReasonPhrase(code);
  if (!reason.empty()) {
    out.push_back(' ');
    out.append(reason);
  } else {
    out.append(" status code "sv);
    out.append(std::to_string(code));
  }
  out.append("\r\n"sv);
  return out;
}

}  // namespace

void AppendStatusLine(std::string& out, bool http11, int code) {
  if (code < 100 || code > 599) {
    out.append(MakeStatusLine(http11, code));
    return;
  }
  // Built once per thread and code, then copied.
  thread_local std::array<std::string, 2 * 500> lines;
  std::string& line = lines[(http11 ? 500 : 0) + (code - 100)];
  if (line.empty())
    line = MakeStatusLine(http11, code);
  out.append(line);
}

void AppendRelayedStatusLine(std::string& out, int major, int minor, int code,
                             std::string_view reason) {
  out.append("HTTP/"sv);
  out.append(std::to_string(major));
  out.push_back('.');
  out.append(std::to_string(minor));
  out.push_back(' ');
  AppendCode(out, code);
  out.push_back(' ');
  out.append(reason.empty() ? ReasonPhrase(code) : reason);
  out.append("\r\n"sv);
}

void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  value = TrimOws(value);
  std::string cleaned;
  if (AnyControlByte(value, [](unsigned char c) { return c == '\r' || c == '\n'; })) {
    // CR and LF become blanks, which may then need trimming in turn.
    cleaned.assign(value);
    for (char& c : cleaned) {
      if (c == '\r' || c == '\n')
        c = ' ';
    }
    value = TrimSet(cleaned, " \t");
  }
  // One resize and plain copies: this runs for every field of every message.
  std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  // An empty value may have no storage at all, and memcpy wants a pointer.
  if (!value.empty())
    std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

void SortFields(const HeaderMap& h, std::vector<const HeaderMap::Field*>& order) {
  order.clear();
  for (const HeaderMap::Field& f : h.fields())
    order.push_back(&f);
  auto by_name = [](const HeaderMap::Field* a, const HeaderMap::Field* b) {
    return a->name < b->name;
  };
  if (order.size() > 16) {
    std::stable_sort(order.begin(), order.end(), by_name);
    return;
  }
  // Insertion sort: stable, and quicker than std::stable_sort (which also
  // allocates) for the handful of fields most messages have.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const HeaderMap::Field* f = order[i];
    std::size_t j = i;
    for (; j > 0 && by_name(f, order[j - 1]); --j)
      order[j] = order[j - 1];
    order[j] = f;
  }
}

}  // namespace ostrel
