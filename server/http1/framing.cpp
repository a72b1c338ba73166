/*
 * Decides how an answer is delimited and whether the connection survives it, then writes the head
 * accordingly. DecidePersistence runs first and looks only at the request and the handler's
 * fields. DecideFraming takes its result and may still turn keep-alive into a close, but never the
 * reverse. AppendHead only carries out what the Framing says.
 */
#include "server/http1/framing.h"

#include "base/http_date.h"
#include "base/strings.h"
#include "http/http1_head.h"

namespace ostrel::http1 {

using namespace std::string_view_literals;

Persistence DecidePersistence(const ResponseHead& head, const RequestFacts& request,
                              bool close_after_reply) {
  Persistence p;
  p.close_after_reply = close_after_reply;
  // Keep-alive for HTTP/1.0 clients that ask for it, when the length is known.
  if (!request.http11) {
    // HEAD answers and statuses without a body end with the head, so they count as known even when
    // length is -1.
    bool known_length = head.head_request || head.length != -1 || !head.body_allowed;
    if (request.asks_keep_alive && known_length) {
      // If the handler set its own "Connection" field, that one goes out and the server adds none.
      p.keep_alive_10 = !head.has_connection;
    } else {
      p.close_after_reply = true;
    }
  }
  if (request.close || head.connection == "close")
    p.close_after_reply = true;
  if (request.continue_unanswered)
    p.close_after_reply = true;
  return p;
}

Framing DecideFraming(const ResponseHead& head, bool http11, const Persistence& persistence,
                      bool body_too_big) {
  Framing f;
  f.close_after_reply = persistence.close_after_reply;
  f.drop_content_type = head.drop_content_type;
  f.drop_content_length = head.drop_content_length;
  f.drop_transfer_encoding = head.drop_transfer_encoding;
  std::string_view conn = head.connection;

  // The first matching case wins, so a declared length takes precedence over any
  // "Transfer-Encoding".
  if (head.head_request || !head.body_allowed) {
    // No framing at all.
  } else if (head.has_length) {
    // A plain body of known length.
  } else if (head.has_transfer_encoding && head.transfer_encoding == "identity") {
    // Without a length or chunks, only the end of the connection marks the end of the body.
    f.close_after_reply = true;
    f.drop_transfer_encoding = true;
  } else if (http11) {
    // AppendHead writes this line itself, so the handler's copy would appear twice.
    if (head.has_transfer_encoding && head.transfer_encoding == "chunked")
      f.drop_transfer_encoding = true;
    f.chunked = true;
    f.drop_content_length = true;
  } else {
    f.close_after_reply = true;
    f.drop_transfer_encoding = true;
  }

  if (persistence.keep_alive_10 && !f.close_after_reply)
    f.connection = "keep-alive";
  if (body_too_big) {
    f.drop_connection = true;
    // Forgetting the handler's value makes the test below treat it as absent. The "close" set here
    // also reaches HTTP/1.0 clients, for whom the block below adds no line.
    conn = {};
    f.connection = "close";
  }
  if (f.close_after_reply && !HasToken(conn, "close")) {
    // A 101 answer must keep its "Connection: Upgrade", or the client would not see the switch of
    // protocols.
    bool keep_own = head.status == 101 && HasToken(conn, "upgrade") && !head.upgrade.empty();
    if (!keep_own) {
      f.drop_connection = true;
      if (http11)
        f.connection = "close";
    }
  }
  return f;
}

void AppendHead(std::string& out, const ResponseHead& head, bool http11, const Framing& f) {
  AppendStatusLine(out, http11, head.status);
  // Names are compared exactly, so a field is dropped only when spelled as here. The server's
  // replacements follow below.
  AppendSortedFields(out, *head.fields, [&](std::string_view n) {
    return (f.drop_content_length && n == "Content-Length") ||
           (f.drop_transfer_encoding && n == "Transfer-Encoding") ||
           (f.drop_connection && n == "Connection") || (f.drop_content_type && n == "Content-Type");
  });
  if (head.add_date) {
    out.append("Date: "sv);
    out.append(CurrentHttpDate());
    out.append("\r\n"sv);
  }
  if (head.auto_length) {
    out.append("Content-Length: "sv);
    AppendDecimal(out, head.length);
    out.append("\r\n"sv);
  }
  if (!head.content_type.empty()) {
    out.append("Content-Type: "sv);
    out.append(head.content_type);
    out.append("\r\n"sv);
  }
  if (!f.connection.empty()) {
    out.append("Connection: "sv);
    out.append(f.connection);
    out.append("\r\n"sv);
  }
  if (f.chunked)
    out.append("Transfer-Encoding: chunked\r\n"sv);
  out.append("\r\n"sv);
}

}  // namespace ostrel::http1
