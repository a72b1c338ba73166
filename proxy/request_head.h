// The bytes of an outbound request head.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/outbound_request.h"

namespace ostrel {

// How the body of an outbound request is framed on the wire.
enum class BodyFraming {
  kNone,           // no body and no framing header
  kEmptyLength,    // no body, "Content-Length: 0" (POST, PUT, PATCH)
  kContentLength,  // "Content-Length" with the declared length
  kChunked,        // "Transfer-Encoding: chunked"
};

// The framing of `req` before any probe of an open-ended body.
BodyFraming ChooseBodyFraming(const OutboundRequest& req);

// Whether an open-ended body of this method is first probed for a quick end.
bool ProbesOpenEndedBody(std::string_view method);

// Whether the transport asks for gzip itself: the request names no
// Accept-Encoding and no Range, and is not HEAD.
bool WantsTransportGzip(const OutboundRequest& req);

// Appends the request head (request line, fields, empty line) to `out`.
// `host_value` is the Host value to send (see OutgoingHostValue). Fails for a
// field name that is not a token, and for a query holding a blank or a
// control byte.
Result<void> AppendRequestHead(std::string& out, const OutboundRequest& req,
                               std::string_view host_value, BodyFraming framing, bool add_gzip);

// Appends the end of a chunked body: the last chunk, the trailer fields of
// `trailers` (may be null; names sorted), and the empty line.
void AppendLastChunk(std::string& out, const HeaderMap* trailers);

}  // namespace ostrel
