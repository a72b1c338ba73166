#include "static/listing.h"

#include <algorithm>

#include "base/strings.h"
#include "server/request.h"

namespace ostrel {

void AppendListingLink(std::string& out, std::string_view shown) {
  std::size_t begin = out.size();
  AppendEscapedPath(out, shown);
  // A colon in the first segment would make the link read as a scheme
  // ("x:y" as a URL of scheme "x"); "./" keeps it a relative path.
  std::string_view link = std::string_view(out).substr(begin);
  std::string_view first_segment = link.substr(0, link.find('/'));
  if (first_segment.find(':') != std::string_view::npos)
    out.insert(begin, "./");
}

std::string RenderListing(std::vector<ListingEntry>& entries) {
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  std::string shown;
  for (const ListingEntry& e : entries) {
    shown.assign(e.name);
    if (e.is_dir && !e.is_symlink)
      shown.push_back('/');
    out.append("<a href=\"");
    AppendListingLink(out, shown);
    out.append("\">");
    AppendHtmlEscaped(out, shown);
    out.append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

}  // namespace ostrel
