// The HTTP/1 framing decision on its own: persistence and framing from the
// core's head and the request, and the head's lines, case by case.
#include <gtest/gtest.h>

#include <string>

#include "server/http1/framing.h"

namespace ostrel::http1 {
namespace {

// One row of the table below. Rows use designated initializers, so members must be named in this
// order and one left out keeps its default; want_lines and want_close have no default, so every
// row sets both.
struct Case {
  const char* name;
  // The head as the core decided it.
  int status = 200;
  bool head_request = false;
  std::int64_t length = -1;  // declared or automatic; -1 for none
  // True when the length was counted for the handler. A length with this left false is one the
  // handler declared itself, and HeadOf then puts it among the handler's fields.
  bool auto_length = false;
  const char* transfer_encoding = nullptr;
  const char* connection = nullptr;
  const char* upgrade = nullptr;
  // The request.
  RequestFacts request{};
  bool body_too_big = false;
  // What the head says after the status line and the handler's fields.
  const char* want_lines;
  // Compared only for rows without body_too_big, because the final check ORs that flag into both
  // sides.
  bool want_close;
};

// Builds the head for one row and fills `fields` with what the handler would have set. The head
// keeps a pointer to `fields`, so the map must outlive it, and each row needs a fresh one.
ResponseHead HeadOf(const Case& c, HeaderMap& fields) {
  ResponseHead head;
  head.status = c.status;
  // Replies with 204, 304 or any 1xx status carry no body, so the 101 row gets false here without
  // having to say so.
  head.body_allowed = c.status != 204 && c.status != 304 && (c.status < 100 || c.status > 199);
  head.head_request = c.head_request;
  // Without a Date line the expected text holds no clock time.
  head.add_date = false;
  head.length = c.length;
  head.auto_length = c.auto_length;
  // A declared length is a handler's field and is written with the others in name order: length 3
  // with a Connection field gives Connection first, then Content-Length. An automatic length stays
  // out of the map, so its line has to come from the framing.
  if (c.length != -1 && !c.auto_length) {
    fields.Set("Content-Length", std::to_string(c.length));
    head.has_content_length = true;
  }
  head.has_length = c.length != -1;
  if (c.transfer_encoding != nullptr) {
    fields.Set("Transfer-Encoding", c.transfer_encoding);
    head.has_transfer_encoding = true;
    head.transfer_encoding = c.transfer_encoding;
  }
  if (c.connection != nullptr) {
    fields.Set("Connection", c.connection);
    head.has_connection = true;
    head.connection = c.connection;
  }
  if (c.upgrade != nullptr) {
    fields.Set("Upgrade", c.upgrade);
    head.upgrade = c.upgrade;
  }
  head.fields = &fields;
  return head;
}

// Takes each row through the three steps in the order they depend on each other: the persistence
// decision feeds the framing decision, and AppendHead writes the lines from both the head and that
// framing.
TEST(Http1Framing, PersistenceAndFramingByCase) {
  RequestFacts http10;
  http10.http11 = false;
  // Copied from http10, so it stays an HTTP/1.0 request and differs in the keep-alive wish alone.
  RequestFacts http10_keep_alive = http10;
  http10_keep_alive.asks_keep_alive = true;
  RequestFacts close;
  close.close = true;
  RequestFacts continue_unanswered;
  continue_unanswered.continue_unanswered = true;

  const Case cases[] = {
      {.name = "automatic length",
       .length = 5,
       .auto_length = true,
       .want_lines = "Content-Length: 5\r\n",
       .want_close = false},
      {.name = "no length over HTTP/1.1: chunked",
       .want_lines = "Transfer-Encoding: chunked\r\n",
       .want_close = false},
      {.name = "no length over HTTP/1.0: closed",
       .request = http10,
       .want_lines = "",
       .want_close = true},
      {.name = "HTTP/1.0 keep-alive with a length",
       .length = 19,
       .auto_length = true,
       .request = http10_keep_alive,
       .want_lines = "Content-Length: 19\r\nConnection: keep-alive\r\n",
       .want_close = false},
      {.name = "HTTP/1.0 keep-alive without a length",
       .request = http10_keep_alive,
       .want_lines = "",
       .want_close = true},
      {.name = "the handler's own Connection for HTTP/1.0 keep-alive",
       .length = 3,
       .connection = "keep-alive",
       .request = http10_keep_alive,
       .want_lines = "Connection: keep-alive\r\nContent-Length: 3\r\n",
       .want_close = false},
      {.name = "client's close",
       .length = 2,
       .auto_length = true,
       .request = close,
       .want_lines = "Content-Length: 2\r\nConnection: close\r\n",
       .want_close = true},
      {.name = "handler's close is kept",
       .length = 2,
       .connection = "close",
       .want_lines = "Connection: close\r\nContent-Length: 2\r\n",
       .want_close = true},
      {.name = "identity: unframed, closed",
       .transfer_encoding = "identity",
       .want_lines = "Connection: close\r\n",
       .want_close = true},
      {.name = "the handler's chunked is the server's",
       .transfer_encoding = "chunked",
       .want_lines = "Transfer-Encoding: chunked\r\n",
       .want_close = false},
      {.name = "HEAD without length: no framing",
       .head_request = true,
       .want_lines = "",
       .want_close = false},
      {.name = "204: no framing", .status = 204, .want_lines = "", .want_close = false},
      {.name = "unread body too big",
       .length = 2,
       .auto_length = true,
       .connection = "keep-alive",
       .body_too_big = true,
       .want_lines = "Content-Length: 2\r\nConnection: close\r\n",
       .want_close = false},
      {.name = "100-continue never answered",
       .length = 2,
       .auto_length = true,
       .request = continue_unanswered,
       .want_lines = "Content-Length: 2\r\nConnection: close\r\n",
       .want_close = true},
      {.name = "101 keeps its own Connection",
       .status = 101,
       .connection = "Upgrade",
       .upgrade = "websocket",
       .request = close,
       .want_lines = "Connection: Upgrade\r\nUpgrade: websocket\r\n",
       .want_close = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap fields;
    ResponseHead head = HeadOf(c, fields);
    Persistence p = DecidePersistence(head, c.request, false);
    Framing f = DecideFraming(head, c.request.http11, p, c.body_too_big);
    std::string out;
    AppendHead(out, head, c.request.http11, f);
    // Cuts the status line off, its line end included, so that the comparison covers the fields
    // and the blank line after them. A row with empty want_lines must leave exactly "\r\n".
    std::string status_line = out.substr(0, out.find("\r\n") + 2);
    EXPECT_EQ(out.substr(status_line.size()), std::string(c.want_lines) + "\r\n");
    EXPECT_EQ(f.close_after_reply || c.body_too_big, c.want_close || c.body_too_big);
  }
}

}  // namespace
}  // namespace ostrel::http1
