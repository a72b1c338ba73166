/*
 * Compares the HTML of directory listings with whole expected pages. The tests cover the order of
 * entries, the slash after directories and the two kinds of escaping, one for the link and one for
 * the text shown.
 */
#include "static/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// The whole body around the given entry lines.
std::string Page(std::string_view lines) {
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  page.append(lines);
  page.append("</pre>\n");
  return page;
}

TEST(RenderListingTest, SortsByBytesAndMarksDirectories) {
  // Given out of order on purpose. "link" has both flags set and gets no trailing slash, unlike
  // "docs".
  std::vector<ListingEntry> entries = {
      {"b", false, false},       {"B", false, false},  {"a", false, false},
      {"docs", true, false},     {"link", true, true}, {"\xc3\xa9t\xc3\xa9", false, false},
      {".hidden", false, false},
  };
  EXPECT_EQ(RenderListing(entries), Page("<a href=\".hidden\">.hidden</a>\n"
                                         "<a href=\"B\">B</a>\n"
                                         "<a href=\"a\">a</a>\n"
                                         "<a href=\"b\">b</a>\n"
                                         "<a href=\"docs/\">docs/</a>\n"
                                         "<a href=\"link\">link</a>\n"
                                         // 0xC3 sorts after ASCII
                                         "<a href=\"%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>\n"));
}

TEST(RenderListingTest, EmptyDirectory) {
  std::vector<ListingEntry> none;
  EXPECT_EQ(RenderListing(none), Page(""));
}

TEST(RenderListingTest, LinkAndTextEscaping) {
  struct Case {
    std::string name;
    bool is_dir;
    std::string line;
  };
  // The link is percent-encoded and then HTML-escaped: a quote becomes "%22" there but "&#34;" in
  // the text, while "&" becomes "&amp;" in both. A name with a colon gets "./" in front, since a
  // browser would read the "x" of "x:y" as a URL scheme.
  const std::vector<Case> cases = {
      {"a&b\"c", false, "<a href=\"a&amp;b%22c\">a&amp;b&#34;c</a>"},
      // Left as "&copy", a browser would follow the link to "x\u00a9.txt".
      {"x&copy.txt", false, "<a href=\"x&amp;copy.txt\">x&amp;copy.txt</a>"},
      {"a?b#c", false, "<a href=\"a%3Fb%23c\">a?b#c</a>"},
      {"x:y", false, "<a href=\"./x:y\">x:y</a>"},
      {"x:y", true, "<a href=\"./x:y/\">x:y/</a>"},
      {"a b%", false, "<a href=\"a%20b%25\">a b%</a>"},
      {"<i>'q'", false, "<a href=\"%3Ci%3E%27q%27\">&lt;i&gt;&#39;q&#39;</a>"},
      {"-_.~$&+,:;=@", false, "<a href=\"./-_.~$&amp;+,:;=@\">-_.~$&amp;+,:;=@</a>"},
      {"back\\slash", false, "<a href=\"back%5Cslash\">back\\slash</a>"},
      {"tab\tnl\n", false, "<a href=\"tab%09nl%0A\">tab\tnl\n</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    // One entry per page, so a failure points to a single name.
    std::vector<ListingEntry> one = {{c.name, c.is_dir, false}};
    EXPECT_EQ(RenderListing(one), Page(c.line + "\n"));
  }
}

}  // namespace
}  // namespace ostrel
