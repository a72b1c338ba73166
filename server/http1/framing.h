// How an HTTP/1 answer is framed, decided from the core's head and the
// request alone, without I/O: whether the connection stays open, whether
// the body is chunked, and the head's own lines. The framer (framer.cpp)
// asks these two questions at the moment the head goes out.
#pragma once

#include <string>
#include <string_view>

#include "server/response_core.h"

namespace ostrel::http1 {

// What the request says about keeping its connection open.
struct RequestFacts {
  bool http11 = true;            // version 1.1 or higher
  bool asks_keep_alive = false;  // "keep-alive" in "Connection" (what counts for HTTP/1.0)
  bool close = false;            // the request's close flag
  // A request that expected "100-continue" and whose body was not read to
  // its end.
  bool continue_unanswered = false;
};

// Whether the connection closes after this answer, before the unread
// request body is looked at.
struct Persistence {
  bool close_after_reply = false;
  // An HTTP/1.0 client's keep-alive is granted: "Connection: keep-alive".
  bool keep_alive_10 = false;
};
Persistence DecidePersistence(const ResponseHead& head, const RequestFacts& request,
                              bool close_after_reply);

// The framing of the body and the server's own "Connection" line.
struct Framing {
  bool chunked = false;  // "Transfer-Encoding: chunked", every piece a chunk
  bool close_after_reply = false;
  std::string_view connection;  // the server's "Connection" value, or none
  // Fields of the handler's left out of the head.
  bool drop_content_length = false;
  bool drop_transfer_encoding = false;
  bool drop_connection = false;
  bool drop_content_type = false;
};
// `body_too_big`: what is left of the request body is too big to read and
// drop, so the answer says "Connection: close".
Framing DecideFraming(const ResponseHead& head, bool http11, const Persistence& persistence,
                      bool body_too_big);

// Appends the head: the status line, the handler's fields (sorted, less
// those dropped) and the server's own in their fixed order, and the empty
// line.
void AppendHead(std::string& out, const ResponseHead& head, bool http11, const Framing& framing);

}  // namespace ostrel::http1
