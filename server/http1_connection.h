// The HTTP/1.x connection task: reads requests one after another, hands
// each to the handler with a response writer that frames the answer, and
// decides whether the connection carries another request.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "http/request_handler.h"
#include "server/server_stream.h"

namespace ostrel {

// Serves one accepted connection until it closes or a handler takes it over.
// `peer` is the client's address as host:port. Must be called on the
// connection's executor, which everything of the connection then runs on.
void StartHttp1(PlainStream::Socket socket, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor);
// The same over any stream, e.g. TLS after its handshake.
void StartHttp1(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor);

}  // namespace ostrel
