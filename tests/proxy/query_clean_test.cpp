#include "proxy/query_clean.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(CleanQueryTest, CleanQueriesPassUnchangedOthersAreReencoded) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      // Clean: no ";" and every "%" has two hex digits; byte for byte.
      {"b=2&a=1", "b=2&a=1"},
      {"", ""},
      {"a=%41&b==1&c&&d=+x", "a=%41&b==1&c&&d=+x"},
      {"q=%e2%82%ac*!", "q=%e2%82%ac*!"},
      // Re-encoded as form data.
      {"b=1&a=%41&c=%4", "a=A&b=1"},
      {"x=1;y=2&z=3", "z=3"},
      {"a=1;b=2", ""},
      {"c=%41+b&a=2&c=1&;", "a=2&c=A+b&c=1"},
      {"b==1&a&;", "a=&b=%3D1"},
      {"%zz=1&k=%C3%A9&x=%", "k=%C3%A9"},
      {"n=a%2Bb c&m=~-._*/;", "n=a%2Bb+c"},
      {"%", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string storage;
    EXPECT_EQ(CleanQuery(c.in, storage), c.want);
  }
}

}  // namespace
}  // namespace ostrel
