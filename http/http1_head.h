// Writing HTTP/1 heads: status lines and field lines, shared by the
// front server's responses, the proxy's requests to backends and the head
// of a relayed protocol switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/thread_spares.h"
#include "http/header_map.h"

namespace ostrel {

// "HTTP/1.1 " (or "HTTP/1.0 "), the code, a blank, the reason phrase and
// CRLF; a code without a phrase gets " status code " and the code instead.
void AppendStatusLine(std::string& out, bool http11, int code);

// "HTTP/" major "." minor, the code as three digits, a blank, `reason` (the
// code's phrase when empty) and CRLF: a status line relayed as a backend
// wrote it.
void AppendRelayedStatusLine(std::string& out, int major, int minor, int code,
                             std::string_view reason);

// "Name: value" and CRLF; CR and LF in the value become blanks and
// surrounding blanks and tabs are trimmed.
void AppendFieldLine(std::string& out, std::string_view name, std::string_view value);

// The fields of `h` in ascending byte order of name (the values of one name
// in their order). `order` is scratch space for the caller.
void SortFields(const HeaderMap& h, std::vector<const HeaderMap::Field*>& order);

// Sorting scratch of a thread keeps room for this many fields.
inline constexpr std::size_t kKeptSortScratch = 256;

// Appends every field of `h` whose name is a token, sorted by name, leaving
// out names for which `skip` is true.
template <class Skip>
void AppendSortedFields(std::string& out, const HeaderMap& h, Skip skip) {
  // Filled and used without a suspension in between, so one per thread
  // serves every connection.
  thread_local std::vector<const HeaderMap::Field*> order;
  SortFields(h, order);
  for (const HeaderMap::Field* f : order) {
    if (IsToken(f->name) && !skip(f->name))
      AppendFieldLine(out, f->name, f->value);
  }
  ReleaseGrownScratch(order, kKeptSortScratch);
}

}  // namespace ostrel
