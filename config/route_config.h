// The route file: a JSON array of entries, each naming a pattern and the
// place that serves it (a directory, a Unix-domain socket or a TCP address).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ostrel {

// One configured route. Each field is empty unless the file sets it; values
// are kept exactly as decoded (never trimmed or case-folded).
struct RouteEntry {
  std::string Pattern;
  std::string Static;
  std::string Unix;
  std::string Tcp;

  bool operator==(const RouteEntry&) const = default;
};

// The entries in file order; may be empty.
using RouteConfig = std::vector<RouteEntry>;

// Reads the whole file. Errors: "open <path>: <reason>" or
// "read <path>: <reason>", with the path exactly as given and the system's
// text for the failure.
Result<std::string> ReadRouteFile(const std::string& path);

// Decodes the route file's text. The whole text is first checked against the
// JSON grammar (RFC 8259, nesting limited to 10000 levels); the first syntax
// error refuses it. Then it is decoded in document order: the top-level
// value must be an array of objects (or null for no routes, and a null
// element yields an all-empty entry); keys select a field when they equal its
// name exactly or under Unicode simple case folding, other keys are ignored
// with their values; a string value sets the field, null leaves it, anything
// else is a type mismatch. The first mismatch in document order refuses the
// text once decoding has reached the end.
Result<RouteConfig> DecodeRouteConfig(std::string_view text);

}  // namespace ostrel
