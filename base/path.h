// Lexical cleaning of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Cleans a slash-separated path lexically: repeated slashes collapse, "."
// elements go, ".." removes the element before it (and never climbs above
// the root of a rooted path), a trailing slash goes. "" becomes ".", a path
// of slashes "/".
std::string CleanPath(std::string_view path);

// Appends the cleaned form of `path` to `out`, taken as rooted when `rooted`
// (whether or not `path` begins with "/"). Appends nothing for a relative
// path that cleans to nothing.
void AppendCleaned(std::string& out, std::string_view path, bool rooted);

// Whether `path` is what CleanPath makes of it.
bool IsCleanPath(std::string_view path);

}  // namespace ostrel
