/*
 * Checks the cleaning of request paths, the cutting of ports from hosts, and how a route table
 * picks a handler and answers with it. The first tests call the functions directly on tables of
 * inputs, and one compares two functions over a whole small set of paths. The lookup test compares
 * handler pointers, as each registration makes a handler of its own. The serving tests fill a
 * table, start a TestServer over it and compare raw responses byte for byte, with the date masked,
 * so field order counts too.
 */
#include "http/route_table.h"

#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace ostrel {
namespace {

using testing::FuncHandler;
using testing::MaskDate;
using testing::Peer;
using testing::TestServer;

// A trailing slash survives cleaning, while a final dot segment leaves none behind: "/y/./" gives
// "/y/" but "/a/." gives "/a". A ".." at the root stays at the root, and a missing first slash is
// added, so "" becomes "/".
TEST(CleanRequestPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c :
       {Case{"", "/"}, Case{"a", "/a"}, Case{"/", "/"}, Case{"//y", "/y"}, Case{"/x/../y", "/y"},
        Case{"/y/./", "/y/"}, Case{"/../y", "/y"}, Case{"/a/b/../../..", "/"},
        Case{"/a//b///", "/a/b/"}, Case{"/a/.", "/a"}, Case{"/a/..", "/"}, Case{"/./", "/"},
        Case{"/a/b/../c/.", "/a/c"}, Case{"//", "/"}, Case{"/a/", "/a/"}, Case{"/a/b/", "/a/b/"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.want);
    // The quick check has to say yes exactly for the rows that cleaning leaves alone, such as
    // "/a/". The line after it checks that a cleaned path counts as clean, so a client sent to one
    // is not redirected again.
    EXPECT_EQ(IsCleanRequestPath(c.in), c.in == c.want);
    EXPECT_TRUE(IsCleanRequestPath(c.want));
  }
  // Dots are special only when they are the whole segment; "a..b", ".c" and "..a" are ordinary
  // names.
  for (std::string_view clean : {"/a/b", "/a/b/", "/a..b/.c/", "/..a"})
    EXPECT_TRUE(IsCleanRequestPath(clean)) << clean;
}

// Every path of up to seven bytes over "/", "." and "a": the quick check
// agrees with building the clean form.
TEST(CleanRequestPath, QuickCheckAgreesWithCleaning) {
  // Grows the set one length at a time from the empty path: 1 + 3 + 9 + ... + 2187 = 3280 paths.
  std::vector<std::string> paths = {""};
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    // Taken before the inner loop appends, so a round extends just the paths of the previous
    // length and comes to an end.
    std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : {'/', '.', 'a'})
        paths.push_back(paths[i] + c);
    }
    // The paths added in this round, one byte longer, are the ones the next round extends.
    begin = end;
  }
  for (const std::string& p : paths)
    EXPECT_EQ(IsCleanRequestPath(p), CleanRequestPath(p) == p) << p;
}

TEST(HostWithoutPort, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Brackets go only together with a port: "[::1]:8742" gives "::1", while "[::1]" stays as it is.
  // An empty port is still cut, so "h:" gives "h". Input that does not split into one host and one
  // port, like "a:b:c", comes back whole.
  for (const Case& c :
       {Case{"example.com", "example.com"}, Case{"example.com:8742", "example.com"},
        Case{"[::1]:8742", "::1"}, Case{"[::1]", "[::1]"}, Case{"a:b:c", "a:b:c"},
        Case{"[::1]x:80", "[::1]x:80"}, Case{"h:", "h"}, Case{"h:[1]", "h:[1]"}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HostWithoutPort(c.in), c.want);
  }
}

// Each route answers with its own name so tests can see which one matched.
std::shared_ptr<RequestHandler> Named(std::string name) {
  // The name is captured by value because the parameter is gone once Named returns, long before a
  // request runs the handler.
  return std::make_shared<FuncHandler>(
      [name](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.WriteBody(name); });
}

// Patterns are compared byte for byte: "/a", "/a/" and "/A" are three different routes, and only
// the exact repeat is refused.
TEST(RouteTable, RegisterRefusesEmptyAndDuplicatePatterns) {
  RouteTable t;
  EXPECT_EQ(t.Register("", Named("x")).error().text(), "http: invalid pattern");
  EXPECT_TRUE(t.Register("/a", Named("a")).ok());
  EXPECT_TRUE(t.Register("/a/", Named("a/")).ok());
  EXPECT_TRUE(t.Register("/A", Named("A")).ok());
  EXPECT_EQ(t.Register("/a", Named("again")).error().text(), "http: multiple registrations for /a");
}

TEST(RouteTable, LookupLongestSubtreeAndHostPatterns) {
  RouteTable t;
  ASSERT_TRUE(t.Register("/", Named("root")).ok());
  ASSERT_TRUE(t.Register("/a/b/", Named("ab")).ok());
  ASSERT_TRUE(t.Register("/api/", Named("api")).ok());
  ASSERT_TRUE(t.Register("h.example/", Named("host")).ok());
  ASSERT_TRUE(t.Register("/exact", Named("exact")).ok());
  // Returns the handler, not its name: two equal pointers mean that both lookups ended at the same
  // route.
  auto name = [&](std::string_view host, std::string_view path) -> RequestHandler* {
    return t.Lookup(host, path);
  };
  EXPECT_EQ(name("x", "/a/b/c"), t.Lookup("x", "/a/b/"));
  // There is no "/a/" pattern, so "/a/c" falls back to "/" instead of the longer "/a/b/".
  EXPECT_NE(name("x", "/a/c"), name("x", "/a/b/c"));
  EXPECT_EQ(name("x", "/a/c"), name("x", "/"));
  EXPECT_EQ(name("h.example", "/api/x"), name("h.example", "/"));  // host beats a longer path
  // The host is matched with its case as given: "H.example" misses the host pattern and gets
  // "/api/".
  EXPECT_NE(name("H.example", "/api/x"), name("h.example", "/api/x"));
  // A pattern without a trailing slash matches that one path and nothing below it.
  EXPECT_EQ(name("x", "/exact/more"), name("x", "/"));

  // Lookups skip lengths that no pattern has; 63 bytes and more count as one.
  const std::string long_exact = "/" + std::string(69, 'x');
  // 1 + 62 + 1 = 64 bytes, and the exact pattern above has 70, so both fall in the shared class of
  // long lengths.
  const std::string long_tree = "/" + std::string(62, 'y') + "/";
  ASSERT_TRUE(t.Register(long_exact, Named("long")).ok());
  ASSERT_TRUE(t.Register(long_tree, Named("long tree")).ok());
  EXPECT_NE(name("x", long_exact), name("x", "/"));
  // At 71 bytes this path shares its length class with the 70-byte pattern, so the class alone
  // must not count as a match.
  EXPECT_EQ(name("x", long_exact + "x"), name("x", "/"));
  EXPECT_EQ(name("x", long_tree + "z"), name("x", long_tree));
  EXPECT_NE(name("x", long_tree), name("x", "/"));
  EXPECT_NE(name("x", "/exact"), name("x", "/"));
  // Same length as "/exact" but another last byte: a known length still needs the full comparison.
  EXPECT_EQ(name("x", "/exacT"), name("x", "/"));
}

// No "/" pattern is registered for other hosts, so unmatched paths there end in 404. Members are
// destroyed in reverse order, which ends the server before the table it was built over.
class RouteTableServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(table_.Register("/api/", Named("api/")).ok());
    ASSERT_TRUE(table_.Register("/both", Named("both")).ok());
    ASSERT_TRUE(table_.Register("/both/", Named("both/")).ok());
    ASSERT_TRUE(table_.Register("/tree/", Named("tree/")).ok());
    ASSERT_TRUE(table_.Register("h.example/", Named("host/")).ok());
    server_ = std::make_unique<TestServer>(table_);
  }
  // Opens a new connection for each request. The reader is told about HEAD because such an answer
  // can carry a Content-Length with no body after it, as the one for /nothing does.
  std::string Get(std::string request) {
    Peer c(server_->port());
    c.Write(request);
    return MaskDate(c.ReadResponse(std::chrono::seconds(5), request.starts_with("HEAD")));
  }
  RouteTable table_;
  std::unique_ptr<TestServer> server_;
};

// The caller ends each field with its own CRLF; the blank line that closes the head is added here.
std::string Answer(std::string_view status, std::string_view fields, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields);
  out += "\r\n";
  out += body;
  return out;
}

TEST_F(RouteTableServing, RedirectsAndMatches) {
  struct Case {
    std::string request;
    std::string want;
  };
  // The text around the target takes 35 bytes, so "/api/" makes 40, "/a%20b/" 42 and the escaped
  // query target of 25 bytes 60.
  const std::string moved_api = "<a href=\"/api/\">Moved Permanently</a>.\n\n";
  // The query is kept as sent in Location but escaped in the HTML. "%2E%2E" is decoded before
  // cleaning, and a space is encoded again in the target. "/both" has its own pattern, so it is
  // served and not redirected to "/both/". The port is dropped before "h.example" is matched.
  for (const Case& c : {
           Case{"GET /api HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer(
                    "301 Moved Permanently",
                    "Content-Type: text/html; charset=utf-8\r\nLocation: /api/\r\nDate: <date>\r\n"
                    "Content-Length: 40\r\n",
                    moved_api)},
           Case{"GET /api?x=1&y=<2> HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer("301 Moved Permanently",
                       "Content-Type: text/html; charset=utf-8\r\nLocation: /api/?x=1&y=<2>\r\n"
                       "Date: <date>\r\nContent-Length: 60\r\n",
                       "<a href=\"/api/?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n")},
           Case{"HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer(
                    "301 Moved Permanently",
                    "Content-Type: text/html; charset=utf-8\r\nLocation: /api/\r\nDate: <date>\r\n",
                    "")},
           Case{"POST /x/../api/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                Answer("301 Moved Permanently",
                       "Location: /api/\r\nDate: <date>\r\nContent-Length: 0\r\n", "")},
           Case{"GET /apix HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer(
                    "404 Not Found",
                    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Date: <date>\r\nContent-Length: 19\r\n",
                    "404 page not found\n")},
           Case{"HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer(
                    "404 Not Found",
                    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Date: <date>\r\nContent-Length: 19\r\n",
                    "")},
           Case{"GET /api/list HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer("200 OK",
                       "Date: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n",
                       "api/")},
           Case{"GET /both HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer("200 OK",
                       "Date: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n",
                       "both")},
           Case{"GET /%2E%2E/api/ HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer(
                    "301 Moved Permanently",
                    "Content-Type: text/html; charset=utf-8\r\nLocation: /api/\r\nDate: <date>\r\n"
                    "Content-Length: 40\r\n",
                    moved_api)},
           Case{
               "GET /a%20b/./ HTTP/1.1\r\nHost: x\r\n\r\n",
               Answer(
                   "301 Moved Permanently",
                   "Content-Type: text/html; charset=utf-8\r\nLocation: /a%20b/\r\nDate: <date>\r\n"
                   "Content-Length: 42\r\n",
                   "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n")},
           Case{"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer("301 Moved Permanently",
                       "Content-Type: text/html; charset=utf-8\r\nLocation: /\r\nDate: <date>\r\n"
                       "Content-Length: 36\r\n",
                       "<a href=\"/\">Moved Permanently</a>.\n\n")},
           Case{"GET /api/ HTTP/1.1\r\nHost: h.example:8742\r\n\r\n",
                Answer("200 OK",
                       "Date: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n",
                       "host/")},
           Case{"CONNECT /tree HTTP/1.1\r\nHost: x\r\n\r\n",
                Answer("301 Moved Permanently",
                       "Location: /tree/\r\nDate: <date>\r\nContent-Length: 0\r\n", "")},
           Case{"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n",
                Answer(
                    "404 Not Found",
                    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Date: <date>\r\nContent-Length: 19\r\n",
                    "404 page not found\n")},
       }) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Get(c.request), c.want);
  }
}

TEST_F(RouteTableServing, StarTargetIsRefused) {
  EXPECT_EQ(
      Get("GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // An HTTP/1.0 connection closes by default, so this answer has no Connection field.
  EXPECT_EQ(Get("GET * HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // The HTTP/2 preface on a plain socket reaches the table the same way.
  Peer c(server_->port());
  c.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(
      MaskDate(c.ReadResponse()),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // The bytes after the blank line must not be served as another request; the connection ends
  // instead.
  EXPECT_TRUE(c.WaitForClose());
}

TEST(RouteTableEmpty, AnswersNotFoundAfterCleaning) {
  RouteTable empty;
  TestServer server(empty);
  Peer c(server.port());
  // Both requests go out in one write and are answered in order. Cleaning comes before the lookup:
  // "//x" is redirected though no route exists, and only the clean "/x" gets the 404.
  c.Write("GET //x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("301 Moved Permanently"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("404 Not Found"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
