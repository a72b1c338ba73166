// The HTTP/2 connection service: serves a connection on which TLS agreed
// "h2". The protocol is Http2Session's; this code runs it on the
// connection's shard: one task reads what the client sends and feeds it to
// the session, another writes what the session has, and each request's
// handler runs in a task of its own with the stream's response writer.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "http/request_handler.h"
#include "server/server_stream.h"

namespace ostrel {

// Serves `stream` as HTTP/2 until the connection ends. When the stream has
// TLS facts, a version below TLS 1.2 or a suite HTTP/2 forbids is refused
// first with GOAWAY INADEQUATE_SECURITY. Must be called on `executor`,
// which everything of the connection runs on.
void StartHttp2(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor);

}  // namespace ostrel
