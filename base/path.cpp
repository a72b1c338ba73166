#include "base/path.h"

#include <algorithm>

namespace ostrel {

// Appends the cleaned form of `path` to `out`, taken as rooted when `rooted`
// (whether or not `path` begins with "/"). Appends nothing for a relative
// path that cleans to nothing.
void AppendCleaned(std::string& out, std::string_view path, bool rooted) {
  const std::size_t base = out.size();
  const std::size_t n = path.size();
  std::size_t r = 0;
  std::size_t dotdot = base;  // out[:dotdot] is fixed: ".." cannot remove it
  if (rooted) {
    out.push_back('/');
    dotdot = base + 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > base)
          out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if (out.size() > dotdot || (!rooted && out.size() > base))
        out.push_back('/');
      std::size_t end = path.find('/', r);
      if (end == std::string_view::npos)
        end = n;
      out.append(path.data() + r, end - r);
      r = end;
    }
  }
}

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendCleaned(out, path, !path.empty() && path[0] == '/');
  if (out.empty())
    out.push_back('.');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path == "/" || path == ".")
    return true;
  if (path.empty() || path.back() == '/')
    return false;
  const bool rooted = path[0] == '/';
  bool leading = !rooted;  // ".." may only open a relative path
  for (std::size_t i = rooted ? 1 : 0; i <= path.size();) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view element = path.substr(i, j - i);
    if (element.empty() || element == ".")
      return false;
    if (element == "..") {
      if (!leading)
        return false;
    } else {
      leading = false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace ostrel
