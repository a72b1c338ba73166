#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "base/result.h"

namespace ostrel {

// The body of a request as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes into `buf`. Returns the count (at least 1
  // for a non-empty buffer), 0 at the end of the body, or the read failure.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Stops the body early; later reads fail.
  virtual void Close() = 0;
};

}  // namespace ostrel
