// The HTTP/2 connection service: serves a connection on which TLS agreed
// "h2". nghttp2 does the framing, HPACK and flow control in memory; this
// code owns the session on the connection's shard, reads frames in one task,
// writes them in another, and runs each request's handler in a task of its
// own with a response writer that feeds the stream.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/request_handler.h"
#include "server/server_stream.h"

namespace ostrel {

// The values announced in the server's SETTINGS frame, in this order.
struct Http2Settings {
  static constexpr std::uint32_t kMaxFrameSize = 1048576;
  static constexpr std::uint32_t kMaxConcurrentStreams = 250;
  static constexpr std::uint32_t kMaxHeaderListSize = 1048576 + 320;
  static constexpr std::uint32_t kHeaderTableSize = 4096;
  static constexpr std::uint32_t kInitialWindowSize = 1048576;
};

// Serves `stream` as HTTP/2 until the connection ends. When the stream has
// TLS facts, a version below TLS 1.2 or a suite HTTP/2 forbids is refused
// first with GOAWAY INADEQUATE_SECURITY. Must be called on `executor`,
// which everything of the connection runs on.
void StartHttp2(std::unique_ptr<ServerStream> stream, std::string peer, RequestHandler& handler,
                asio::io_context::executor_type executor);

// Whether HTTP/2 forbids the TLS 1.2 cipher suite `code` (every suite but
// the ECDHE ones with AES-GCM or ChaCha20-Poly1305).
bool IsProhibitedHttp2Suite(std::uint16_t code);

}  // namespace ostrel
