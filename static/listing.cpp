#include "static/listing.h"

#include <algorithm>

#include "base/strings.h"
#include "http/request.h"

namespace ostrel {

void AppendListingLink(std::string& out, std::string_view shown) {
  std::string link;
  AppendEscapedPath(link, shown);
  // A colon in the first segment would make the link read as a scheme
  // ("x:y" as a URL of scheme "x"); "./" keeps it a relative path.
  std::string_view first_segment = std::string_view(link).substr(0, link.find('/'));
  if (first_segment.find(':') != std::string_view::npos)
    link.insert(0, "./");
  // The escaped path keeps "&", which HTML would read as the start of a
  // character reference ("x&copy.txt" as "x\u00a9.txt").
  AppendHtmlEscaped(out, link);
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
