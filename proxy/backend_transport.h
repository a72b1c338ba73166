// BackendTransport: carries the requests of one proxy route to the route's
// backend over HTTP/1.1 and keeps backend connections for reuse.
//
// Threading. Shards are io_contexts run by one thread each; a request's
// coroutine runs on its connection's shard. One transport serves requests of
// all shards. Its pool (idle lists and waiting queues per PoolKey) is the only
// shared mutable state, guarded by one mutex that is never held across I/O or
// a suspension. A backend connection's socket is bound to one shard at a
// time, and all of one exchange (writing the request, reading the response,
// relaying its body) runs on the shard of the request that uses it. An idle
// connection is watched on the shard where it was last used. A request takes
// the most recent idle connection of its own shard if there is one, otherwise
// the most recent of another shard, which is first moved: a short coroutine
// on the owning shard stops the idle watch and releases the descriptor, which
// is then wrapped in a new socket on the request's shard. A connection
// returned while a request of another shard waits for its key is released on
// the returning shard and handed over by a post to the waiter's executor.
// Idle watches carry a generation number, so a watch that wakes after its
// connection was taken does nothing.
//
// The implementation is split by concern; proxy/transport_parts.h names the
// files and holds what they share.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/header_map.h"
#include "http/response_writer.h"
#include "proxy/backend_dialer.h"
#include "proxy/outbound_request.h"

namespace ostrel {

namespace transport_detail {
struct Exchange;
struct Pool;
struct BodyState;
struct Access;
}  // namespace transport_detail

// The answer of a backend. The body is read through Read(); reading it to
// its end fills `trailer` and frees the connection for reuse. Close() must be
// awaited before the request's body stream goes away: it ends the exchange
// (closing the connection when the body was not read to its end) and waits
// until the task writing the request body has stopped. Destroying a response
// that was not closed closes its connection.
class BackendResponse {
 public:
  BackendResponse();
  ~BackendResponse();
  BackendResponse(const BackendResponse&) = delete;
  BackendResponse& operator=(const BackendResponse&) = delete;

  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string status_text;
  HeaderMap header;
  std::optional<std::int64_t> content_length;  // the declared body length, if any
  std::vector<std::string> trailer_names;      // announced by the backend, canonical
  HeaderMap trailer;                           // filled when the body has ended
  bool uncompressed = false;                   // the body was gzip-decoded

  // Reads body bytes into `buf`: the count, 0 at the end of the body, or the
  // failure ("context canceled" when the client went away).
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf);
  asio::awaitable<void> Close();

  // For a 101 answer that switches protocols: the two-way stream on the
  // connection, whose reads first return bytes already buffered. Null for
  // any other response, and after the first call.
  bool has_upgraded_stream() const;
  std::unique_ptr<ByteStream> TakeUpgradedStream();

 private:
  friend struct transport_detail::Access;
  std::shared_ptr<transport_detail::Exchange> exchange_;
  std::unique_ptr<transport_detail::BodyState> body_;
  bool closed_ = false;
};

class BackendTransport {
 public:
  BackendTransport(std::shared_ptr<const BackendDialer> dialer, BackendEndpoint endpoint);
  ~BackendTransport();
  BackendTransport(const BackendTransport&) = delete;
  BackendTransport& operator=(const BackendTransport&) = delete;

  // Sends `req` and returns once a final response head has arrived. Must be
  // called on the executor of `req.context` (when set). `req` and what it
  // points to stay valid until the returned response is closed.
  asio::awaitable<Result<std::unique_ptr<BackendResponse>>> Send(OutboundRequest& req);

  const BackendEndpoint& endpoint() const;

  // Idle connections currently pooled, over all keys (for tests and
  // diagnostics).
  std::size_t IdleCount() const;

 private:
  std::shared_ptr<transport_detail::Pool> pool_;
};

}  // namespace ostrel
