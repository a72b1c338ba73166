#pragma once

#include <asio/awaitable.hpp>

#include "http/body_reader.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace ostrel {

// Anything that serves one request: the route table, the proxy, the
// directory handler and the profiling endpoints.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<void> Serve(Request& request, ResponseWriter& writer) = 0;
};

}  // namespace ostrel
