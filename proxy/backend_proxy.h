// BackendProxy: the request handler of a route that relays to a backend.
// It sends a cleaned copy of each request through the route's
// BackendTransport and relays what comes back: informational answers, then
// status, headers, a streamed body and trailers, or for a protocol switch a
// two-way byte relay. A failure before the answer has begun gives 502 with an
// empty body and the log line "http: proxy error: %v".
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/request_handler.h"
#include "proxy/backend_dialer.h"
#include "proxy/backend_transport.h"

namespace ostrel {

class BackendProxy : public RequestHandler {
 public:
  // Bodies are relayed through a buffer of this size.
  static constexpr std::size_t kCopyBufferSize = 32768;

  explicit BackendProxy(std::shared_ptr<BackendTransport> transport);

  asio::awaitable<void> Serve(Request& request, ResponseWriter& writer) override;

  BackendTransport& transport() { return *transport_; }

 private:
  std::shared_ptr<BackendTransport> transport_;
};

// Builds the handler of one proxy route: a BackendProxy with its own
// BackendTransport to the endpoint (`network` "unix" or "tcp", `address`).
std::shared_ptr<RequestHandler> newReverseProxy(std::shared_ptr<BackendDialer> dialer,
                                                std::string network, std::string address);

}  // namespace ostrel
