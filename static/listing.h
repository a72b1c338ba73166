// The HTML body of a directory listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct ListingEntry {
  std::string name;
  bool is_dir = false;      // the entry itself is a directory
  bool is_symlink = false;  // a symbolic link, whatever it points to
};

// Sorts `entries` by name in ascending byte order and renders the listing:
// a doctype, a viewport meta line, then one "<a href=...>...</a>" line per
// entry inside <pre>. Directories get a trailing "/"; symbolic links do not.
std::string RenderListing(std::vector<ListingEntry>& entries);

// One entry line's href value for the displayed name `shown` (the name with
// "/" appended for a directory), appended to `out`: the name escaped as a
// URI path, then HTML-escaped. The entry's text is the name HTML-escaped.
void AppendListingLink(std::string& out, std::string_view shown);

}  // namespace ostrel
