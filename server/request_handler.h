#pragma once

#include <asio/awaitable.hpp>

#include "server/body_reader.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace ostrel {

// Anything that serves one request: the route table, the proxy, the
// directory handler and the profiling endpoints.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<void> Serve(Request& request, ResponseWriter& writer) = 0;
};

}  // namespace ostrel
