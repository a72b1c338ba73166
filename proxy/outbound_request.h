// The request a BackendTransport sends: a copy of the client's request
// prepared by the proxy. Text fields are views; whoever builds the request
// keeps what they point to alive until the exchange has ended (the response
// is closed, or Send has failed).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"

namespace ostrel {

class BodyReader;
class RequestContext;

// Receives the informational answers (100 to 199 except 101) that come ahead
// of the final response. An error fails the request with that error.
class InformationalHandler {
 public:
  virtual ~InformationalHandler() = default;
  virtual asio::awaitable<Result<void>> OnInformational(int code, const HeaderMap& header) = 0;
};

struct OutboundRequest {
  std::string_view method;    // empty counts as GET
  std::string_view url_host;  // the URL's host: selects the pool; empty is refused
  std::string_view path;      // percent-decoded
  std::string_view raw_path;  // as received; used when it is a valid encoding of `path`
  std::string_view raw_query;
  std::string_view host;  // the Host value; the URL host when empty
  HeaderMap header;
  std::span<const std::string> trailer_names;  // announced for the body
  // The trailer fields to send after a chunked body; read once the body has
  // ended. May be null.
  const HeaderMap* trailer_values = nullptr;
  // The body, or null for none. Read by a task of the exchange that may run
  // after the response head has arrived; the reader stays valid until the
  // response is closed. A pending read must end when its task is cancelled.
  BodyReader* body = nullptr;
  std::int64_t content_length = 0;  // with a body: its length, or -1 when open-ended
  int proto_major = 1;
  int proto_minor = 1;
  bool close = false;  // ask the backend to close the connection
  RequestContext* context = nullptr;
  InformationalHandler* on_informational = nullptr;
};

}  // namespace ostrel
