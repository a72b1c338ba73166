/*
 * Checks how the proxy turns an inbound request into the one sent to a backend, by comparing exact
 * text and flags with fixed expectations. The first tests run BuildOutboundRequest and the
 * connection-field helpers on header maps built by Headers and printed by Dump. The middle ones
 * cover the name set, the upgrade checks, the pool key and the Host value. The last ones serialise
 * an OutboundRequest with AppendRequestHead and check its framing and gzip choices. Each test
 * builds its own objects, so the tests share no state and can run in any order.
 */
#include "proxy/proxy_headers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "http/body_reader.h"
#include "proxy/pool_key.h"
#include "proxy/request_head.h"

namespace ostrel {
namespace {

// "Name: value" lines of a header map, in order.
std::string Dump(const HeaderMap& h) {
  // Order, letter case and repeated fields all show in the text, so one string comparison checks
  // the three together.
  std::string out;
  for (const HeaderMap::Field& f : h.fields()) {
    out.append(f.name).append(": ").append(f.value).append("\n");
  }
  return out;
}

// Uses Add for each pair, so a table row may list the same name twice, as the rows with two Te or
// two Connection values do.
HeaderMap Headers(std::vector<std::pair<std::string, std::string>> fields) {
  HeaderMap h;
  for (auto& [name, value] : fields)
    h.Add(name, value);
  return h;
}

TEST(BuildOutboundRequestTest, CleansHeaders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  // A missing User-Agent comes out as an empty field, which AppendRequestHead later takes to mean
  // that no such line is written. Te, Connection and Upgrade are removed first and put back at the
  // end when still wanted, which is why they follow User-Agent in the expected text. In the second
  // row " ,\tX-A ,, x-b\t" yields the two names X-A and x-b; the latter removes X-B despite its
  // case, and X-C stays.
  const std::vector<Case> cases = {
      {"connection-named and hop-by-hop headers go",
       {{"Connection", "keep-alive, X-Private"},
        {"Keep-Alive", "timeout=5"},
        {"X-Private", "1"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic x"},
        {"Transfer-Encoding", "chunked"},
        {"Trailer", "X-Sum"},
        {"Accept", "*/*"}},
       "Accept: */*\nUser-Agent: \n"},
      {"connection elements are trimmed, empty ones skipped",
       {{"Connection", " ,\tX-A ,, x-b\t"}, {"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}},
       "X-C: 3\nUser-Agent: \n"},
      {"te keeps trailers alone",
       {{"Te", "deflate, Trailers"}, {"User-Agent", "curl/8"}},
       "User-Agent: curl/8\nTe: trailers\n"},
      {"te without trailers goes", {{"Te", "deflate"}, {"User-Agent", "ua"}}, "User-Agent: ua\n"},
      {"te trailers in a later value",
       {{"Te", "gzip"}, {"Te", "trailers"}, {"User-Agent", "ua"}},
       "User-Agent: ua\nTe: trailers\n"},
      {"upgrade is restored",
       {{"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-Websocket-Key", "k"},
        {"User-Agent", "ua"}},
       "Sec-Websocket-Key: k\nUser-Agent: ua\nConnection: Upgrade\nUpgrade: websocket\n"},
      {"upgrade without the connection token is dropped",
       {{"Upgrade", "websocket"}, {"User-Agent", "ua"}},
       "User-Agent: ua\n"},
      {"forwarding headers go and none are added",
       {{"X-Forwarded-For", "1.2.3.4"},
        {"X-Forwarded-Host", "h"},
        {"X-Forwarded-Proto", "https"},
        {"Forwarded", "for=x"},
        {"X-Real-Ip", "1.2.3.4"}},
       "X-Real-Ip: 1.2.3.4\nUser-Agent: \n"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, since the checks below are the same lines for all
    // rows.
    SCOPED_TRACE(c.name);
    Request in;
    in.method = "GET";
    in.host = "example.com";
    in.header = Headers(c.in);
    OutboundRequest out;
    std::string storage;
    ASSERT_TRUE(BuildOutboundRequest(in, out, storage).ok());
    EXPECT_EQ(Dump(out.header), c.want);
    // The inbound request is left alone.
    EXPECT_EQ(Dump(in.header), Dump(Headers(c.in)));
  }
}

TEST(BuildOutboundRequestTest, CopiesTargetHostAndBody) {
  Request in;
  in.method = "POST";
  in.host = "Example.COM:8080";
  in.url.path = "/app/x y";
  in.url.raw_path = "/app/x%20y";
  // Expected to leave as "a=A&b=1": %41 decodes to A, the pair with the cut-off escape %4 is
  // dropped, and the remaining pairs are sorted by key.
  in.url.raw_query = "b=1&a=%41&c=%4";
  in.proto_major = 1;
  in.proto_minor = 0;
  // Concerns the client's own connection, so out.close must still be false below.
  in.close = true;
  in.trailer_names = {"X-Sum"};
  in.trailer.Add("X-Sum", "1");
  // Stands in for a real body and reports zero bytes at once. The test compares just its address,
  // so one object declared ahead of the loop serves all three lengths.
  struct NoBody : BodyReader {
    asio::awaitable<Result<std::size_t>> Read(std::span<char>) override {
      co_return std::size_t{0};
    }
    void Close() override {}
  } body;
  in.body = &body;

  // Length 0 means no body, so the pointer must become null even though in.body is set. A length
  // of -1, which ChooseBodyFraming turns into chunked framing, and a positive length both keep the
  // pointer and pass through unchanged.
  for (std::int64_t length : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{12}}) {
    SCOPED_TRACE(length);
    in.content_length = length;
    OutboundRequest out;
    std::string storage;
    ASSERT_TRUE(BuildOutboundRequest(in, out, storage).ok());
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.url_host, "Example.COM:8080");
    EXPECT_EQ(out.host, "Example.COM:8080");
    EXPECT_EQ(out.path, "/app/x y");
    EXPECT_EQ(out.raw_path, "/app/x%20y");
    EXPECT_EQ(out.raw_query, "a=A&b=1");
    EXPECT_FALSE(out.close);
    EXPECT_EQ(out.proto_minor, 0);
    ASSERT_EQ(out.trailer_names.size(), 1u);
    EXPECT_EQ(out.trailer_values, nullptr);  // the backend gets no trailer fields
    EXPECT_EQ(out.body, length == 0 ? nullptr : &body);
    EXPECT_EQ(out.content_length, length);
  }
}

TEST(BuildOutboundRequestTest, RefusesUnprintableUpgrade) {
  Request in;
  in.host = "h";
  in.header.Add("Connection", "upgrade");
  // The count 10 covers the whole literal: three letters, the control byte, four letters and the
  // two bytes of one UTF-8 character. The error text spells the control byte as the four
  // characters \x01 but copies the UTF-8 pair as it is.
  in.header.Add("Upgrade", std::string("web\x01sock\xc3\xa9", 10));
  OutboundRequest out;
  std::string storage;
  Result<void> r = BuildOutboundRequest(in, out, storage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "client tried to switch to invalid protocol \"web\\x01sock\xc3\xa9\"");
}

// A head whose "Connection" names many fields, beside many other fields:
// removing the named ones must cost work linear in the size of the head.
TEST(ConnectionFieldsTest, RemovalIsLinearInTheHead) {
  // Counts comparisons instead of measuring time, so the result does not depend on the machine.
  // For n = 100000 the limit is 8 * 200001 = 1600008, while checking each field against each token
  // would take about ten billion. All sizes are even, so exactly half of the numbered fields
  // survive.
  for (std::size_t n : {10, 1000, 100000}) {
    SCOPED_TRACE(n);
    HeaderMap h;
    std::string tokens;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0)
        tokens += i % 7 == 0 ? " , " : ",";
      // Every other token names a field of the head, in another letter case.
      tokens += (i % 2 == 0 ? "X-NAMED-" : "x-absent-") + std::to_string(i);
    }
    h.Add("Connection", tokens);
    // Even numbers match a token and must go, odd ones must stay: for n = 10 that leaves X-Kept-1,
    // 3, 5, 7 and 9.
    for (std::size_t i = 0; i < n; ++i)
      h.Add((i % 2 == 0 ? "X-Named-" : "X-Kept-") + std::to_string(i), "v");
    // No token names this field, nor Connection itself, yet both must be gone for the size check
    // to hold.
    h.Add("Keep-Alive", "timeout=5");

    ConnectionFields drop(h);
    HeaderMap out;
    for (const HeaderMap::Field& f : h.fields()) {
      if (!drop.Contains(f.name))
        out.AddCanonical(f.name, f.value);
    }
    EXPECT_EQ(out.size(), n / 2);
    for (const HeaderMap::Field& f : out.fields())
      EXPECT_TRUE(f.name.starts_with("X-Kept-")) << f.name;
    // Name comparisons stay within a small multiple of fields plus tokens.
    EXPECT_LE(drop.named().comparisons(), 8 * (2 * n + 1));

    // Comes last because it changes h, which the loops above read. Removal in place must give the
    // same fields in the same order as the filtered copy.
    RemoveConnectionFields(h);
    EXPECT_EQ(Dump(h), Dump(out));
  }
}

TEST(IsHopByHopTest, AgreesWithTheListInAnyCase) {
  // Walks the list itself, so a name added there but not recognised by IsHopByHop fails here.
  for (std::string_view name : HopByHopHeaders) {
    SCOPED_TRACE(name);
    std::string lower(name);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsHopByHop(name));
    EXPECT_TRUE(IsHopByHop(lower));
  }
  // Near misses: a changed last letter, an added "s", or another spelling of the same length. They
  // fail a lookup that settles for a matching length or prefix.
  for (std::string_view name : {"Tf", "Trailers", "Connections", "Keep-Alivf", "Content-Length",
                                "Proxy-Authorisation", "", "Transfer-Encodinf"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsHopByHop(name));
  }
}

TEST(HeaderNameSetTest, CaseInsensitiveAcrossGrowth) {
  HeaderNameSet set;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i)
    names.push_back("Name-" + std::to_string(i));
  // Checking name-0 after each insertion shows that early entries are still found as the set
  // grows, and asking for the next number shows that a name not yet inserted is not reported.
  for (std::size_t i = 0; i < names.size(); ++i) {
    set.Insert(names[i]);
    set.Insert(names[i]);  // present already: not added twice
    EXPECT_EQ(set.size(), i + 1);
    EXPECT_TRUE(set.Contains("NAME-" + std::to_string(i)));
    EXPECT_TRUE(set.Contains("name-0"));
    EXPECT_FALSE(set.Contains("Name-" + std::to_string(i + 1)));
  }
  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.Contains("Name-1"));
}

TEST(UpgradeTypeTest, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string_view want;
  };
  // The token may sit in a later Connection value, in any case and with blanks around it, but must
  // match whole: "upgraded" does not count. The Upgrade value is returned as it stands, so "h2c,
  // x" is not split. If either header is missing the result is empty.
  const Case cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {{{"Connection", "keep-alive"}, {"Connection", " upgrade\t"}, {"Upgrade", "h2c, x"}},
       "h2c, x"},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, ""},
      {{{"Upgrade", "websocket"}}, ""},
      {{{"Connection", "Upgrade"}}, ""},
  };
  for (const Case& c : cases) {
    HeaderMap h = Headers(c.in);
    SCOPED_TRACE(Dump(h));
    EXPECT_EQ(UpgradeType(h), c.want);
  }
}

TEST(CheckProtocolSwitchTest, Table) {
  struct Case {
    std::string_view requested;
    std::string_view offered;
    bool has_stream;
    std::string want;  // "" for success
  };
  // Protocols are compared without regard to case. The \x7f row also differs from the requested
  // protocol but reports an invalid one, so the character check must come before the comparison.
  // An empty requested value means that the client asked for no switch, and any offer is then a
  // mismatch.
  const Case cases[] = {
      {"websocket", "WebSocket", true, ""},
      {"websocket", "web\x7fsocket", true,
       "backend tried to switch to invalid protocol \"web\\x7fsocket\""},
      {"websocket", "h2c", true,
       "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {"", "websocket", true,
       "backend tried to switch protocol \"websocket\" when \"\" was requested"},
      {"websocket", "websocket", false,
       "internal error: 101 switching protocols response with non-writable body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    Result<void> r = CheckProtocolSwitch(c.requested, c.offered, c.has_stream);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.want);
  }
}

TEST(PoolKeyTest, Table) {
  struct Case {
    std::string_view url_host;
    std::vector<std::pair<std::string, std::string>> header;
    std::string want_address;
    bool want_websocket;
  };
  // Port 80 is filled in when the port is absent or empty, as in "h:". A non-ASCII host is
  // converted to its lower-case xn-- form, while an ASCII one keeps its case. The literals are
  // split after \xbc and \x9c because a following "c" or "C" would be read as another hex digit.
  // With "close" in the first Connection value and "upgrade" in the second the flag is false,
  // although UpgradeType accepts a token in a later value.
  const Case cases[] = {
      {"h", {}, "h:80", false},
      {"h:80", {}, "h:80", false},
      {"H:80", {}, "H:80", false},
      {"h:", {}, "h:80", false},
      {"h:8080", {}, "h:8080", false},
      {"[::1]", {}, "[::1]:80", false},
      {"[::1]:8080", {}, "[::1]:8080", false},
      {"b\xc3\xbc"
       "cher.example",
       {},
       "xn--bcher-kva.example:80",
       false},
      {"B\xc3\x9c"
       "CHER.example:81",
       {},
       "xn--bcher-kva.example:81",
       false},
      {"h", {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}}, "h:80", true},
      {"h", {{"Connection", "keep-alive, upgrade"}, {"Upgrade", "websocket"}}, "h:80", true},
      {"h",
       {{"Connection", "close"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}},
       "h:80",
       false},
      {"h", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, "h:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_host);
    PoolKey key = MakePoolKey(c.url_host, Headers(c.header));
    EXPECT_EQ(key.address, c.want_address);
    EXPECT_EQ(key.websocket, c.want_websocket);
  }
  // Case in the host separates keys, so these two do not share a pool; the default port does not,
  // as the next check shows.
  EXPECT_FALSE(MakePoolKey("h", {}) == MakePoolKey("H:80", {}));
  EXPECT_TRUE(MakePoolKey("h", {}) == MakePoolKey("h:80", {}));
}

TEST(OutgoingHostValueTest, Table) {
  struct Case {
    std::string_view in;
    std::string want;  // "error: ..." for a failure
  };
  // Unlike the pool key, this value gets no port added and keeps an explicit ":80". An IPv6 zone
  // is cut, whether introduced by % or %25. Line breaks are refused because they would end the
  // Host line and start another field, and the lone byte \xff is refused as invalid UTF-8.
  const Case cases[] = {
      {"Example.com:8080", "Example.com:8080"},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"b\xc3\xbc"
       "cher.example:8080",
       "xn--bcher-kva.example:8080"},
      {"[fe80::1%25eth0]:8080", "[fe80::1]:8080"},
      {"[fe80::1%eth0]", "[fe80::1]"},
      {"[::1]:80", "[::1]:80"},
      {"h\r\nX-Evil: 1", "error: http: invalid Host header"},
      {"a\xff"
       "b",
       "error: http: invalid Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Declared before the result, which is a view, so that it outlives it.
    std::string storage;
    Result<std::string_view> r = OutgoingHostValue(c.in, storage);
    EXPECT_EQ(r.ok() ? std::string(*r) : "error: " + r.error().text(), c.want);
  }
}

TEST(RequestHeadTest, TargetEscaping) {
  struct Case {
    std::string_view path;
    std::string_view raw_path;
    std::string_view query;
    std::string_view want_line;
  };
  // A raw_path that is a valid encoding of path is sent as written, keeping %2f or the case of its
  // hex digits. "/x%zz" is not valid, so the path "/x y" is escaped afresh to "/x%20y". The
  // apostrophe shows the difference: it survives in raw_path but becomes %27 when path is escaped.
  // An empty path becomes "/".
  const Case cases[] = {
      {"/app/x", "", "y=1", "GET /app/x?y=1 HTTP/1.1"},
      {"", "", "", "GET / HTTP/1.1"},
      {"", "", "a=1", "GET /?a=1 HTTP/1.1"},
      {"/a b", "", "", "GET /a%20b HTTP/1.1"},
      {"/a/b", "/a%2fb", "", "GET /a%2fb HTTP/1.1"},
      {"/a'b(c)!*[d]", "/a'b(c)!*[d]", "", "GET /a'b(c)!*[d] HTTP/1.1"},
      {"/a'b", "", "", "GET /a%27b HTTP/1.1"},
      {"/x y", "/x%zz", "", "GET /x%20y HTTP/1.1"},
      {"/x\xc3\xa9", "/x%C3%A9", "", "GET /x%C3%A9 HTTP/1.1"},
      {"/x\xc3\xa9", "/x%c3%a9", "", "GET /x%c3%a9 HTTP/1.1"},
      {"/$&+,:;=@~-_.", "", "", "GET /$&+,:;=@~-_. HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OutboundRequest req;
    req.method = "GET";
    req.path = c.path;
    req.raw_path = c.raw_path;
    req.raw_query = c.query;
    std::string head;
    ASSERT_TRUE(AppendRequestHead(head, req, "h", BodyFraming::kNone, false).ok());
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.want_line);
  }
}

TEST(RequestHeadTest, FieldOrderAndSanitising) {
  OutboundRequest req;
  req.method = "PUT";
  req.path = "/p";
  req.close = true;
  req.header.Add("X-B", "2");
  req.header.Add("Accept", "a");
  // Outer blanks are trimmed, and CR and LF each become a space, giving "1  2" with two spaces.
  // Repeated fields keep their insertion order, so this line follows "X-B: 2" while Accept sorts
  // ahead of both.
  req.header.Add("X-B", "  1\r\n2\t");
  req.header.Add("User-Agent", " agent\nv2 ");
  // This field and the next three must not reach the head as given: framing, trailer names and
  // host come from the framing argument, trailer_names and the host argument.
  req.header.Add("Content-Length", "99");
  req.header.Add("Transfer-Encoding", "gzip");
  req.header.Add("Trailer", "X-Old");
  req.header.Add("Host", "other");
  // Written out in canonical case and sorted, hence "X-Alpha,X-Sum".
  std::vector<std::string> trailers = {"x-sum", "X-Alpha"};
  req.trailer_names = trailers;
  std::string head;
  ASSERT_TRUE(AppendRequestHead(head, req, "h:1", BodyFraming::kChunked, true).ok());
  EXPECT_EQ(head,
            "PUT /p HTTP/1.1\r\n"
            "Host: h:1\r\n"
            "User-Agent: agent v2\r\n"
            "Connection: close\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Trailer: X-Alpha,X-Sum\r\n"
            "Accept: a\r\n"
            "X-B: 2\r\n"
            "X-B: 1  2\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");

  // A "close" token already present gets no second line; an empty
  // User-Agent means none.
  OutboundRequest r2;
  r2.method = "POST";
  r2.close = true;
  r2.header.Add("Connection", "Close");
  r2.header.Add("User-Agent", "");
  // AppendRequestHead adds to the string, so the previous head has to be emptied first.
  head.clear();
  ASSERT_TRUE(AppendRequestHead(head, r2, "h", BodyFraming::kEmptyLength, false).ok());
  EXPECT_EQ(head, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n");

  // A bad field name is an error, whereas line breaks in a value are merely replaced by spaces.
  OutboundRequest bad;
  bad.header.Add("Bad Name", "x");
  head.clear();
  Result<void> r = AppendRequestHead(head, bad, "h", BodyFraming::kNone, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "http: invalid header field name \"Bad Name\"");

  // Nothing but the three words of a request line, whatever a handler did.
  for (std::string query : {"a=b HTTP/1.0", "a=\x01", "a=\r\nX: y"}) {
    SCOPED_TRACE(query);
    // A space would split the target and CR LF would end the request line, so such queries are
    // refused instead of being escaped.
    OutboundRequest odd;
    odd.raw_query = query;
    head.clear();
    r = AppendRequestHead(head, odd, "h", BodyFraming::kNone, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("http: invalid byte in request query \""));
  }
}

TEST(RequestHeadTest, FramingAndGzipChoice) {
  struct NoBody : BodyReader {
    asio::awaitable<Result<std::size_t>> Read(std::span<char>) override {
      co_return std::size_t{0};
    }
    void Close() override {}
  } body;
  struct Case {
    std::string_view method;
    bool has_body;
    std::int64_t length;
    BodyFraming want;
  };
  // Without a body the method decides: POST, PUT and PATCH announce a zero length, GET and DELETE
  // send no framing field. With a body the method no longer matters, and a length of -1 selects
  // chunked.
  const Case cases[] = {
      {"GET", false, 0, BodyFraming::kNone},
      {"DELETE", false, 0, BodyFraming::kNone},
      {"POST", false, 0, BodyFraming::kEmptyLength},
      {"PUT", false, 0, BodyFraming::kEmptyLength},
      {"PATCH", false, 0, BodyFraming::kEmptyLength},
      {"POST", true, 5, BodyFraming::kContentLength},
      {"GET", true, 5, BodyFraming::kContentLength},
      {"POST", true, -1, BodyFraming::kChunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.length));
    OutboundRequest req;
    req.method = c.method;
    req.body = c.has_body ? &body : nullptr;
    req.content_length = c.length;
    EXPECT_EQ(ChooseBodyFraming(req), c.want);
  }
  // One request is changed step by step, and each reason to refuse gzip is removed before the next
  // is tried, so a false result has a single cause. An empty Accept-Encoding counts as absent.
  OutboundRequest req;
  req.method = "GET";
  EXPECT_TRUE(WantsTransportGzip(req));
  req.header.Add("Accept-Encoding", "");
  EXPECT_TRUE(WantsTransportGzip(req));
  // Set replaces the empty value added above, so "br" is the sole value left.
  req.header.Set("Accept-Encoding", "br");
  EXPECT_FALSE(WantsTransportGzip(req));
  req.header.Del("Accept-Encoding");
  req.header.Add("Range", "bytes=0-1");
  EXPECT_FALSE(WantsTransportGzip(req));
  req.header.Del("Range");
  req.method = "HEAD";
  EXPECT_FALSE(WantsTransportGzip(req));
}

}  // namespace
}  // namespace ostrel
