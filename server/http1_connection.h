// The HTTP/1.x connection task: reads requests one after another, hands
// each to the handler with a response writer that frames the answer, and
// decides whether the connection carries another request.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "server/request_handler.h"
#include "server/server_stream.h"

namespace ostrel {

// Serves one accepted connection until it closes or a handler takes it over.
// `peer` is the client's address as host:port.
asio::awaitable<void> ServeHttp1(std::unique_ptr<ServerStream> stream, std::string peer,
                                 RequestHandler& handler, const TlsState* tls = nullptr);

}  // namespace ostrel
