// BackendTransport: carries the requests of one proxy route to the route's
// backend over HTTP/1.1 and keeps backend connections for reuse.
//
// Threading. Shards are io_contexts run by one thread each; a request's
// coroutine runs on its connection's shard. One transport serves requests of
// all shards. Its pool (idle lists and waiting queues per PoolKey) is its
// shared mutable state, guarded by one mutex that is never held across I/O or
// a suspension; the idle budget that all transports share has a mutex of its
// own, taken inside the pool's (never the other way round). A connection the
// budget gives up is closed on the shard that owns it. A backend connection's socket is bound to
// one shard at a time, and all of one exchange (writing the request, reading the response, relaying
// its body) runs on the shard of the request that uses it. An idle connection is watched on the
// shard where it was last used. A request takes the most recent idle connection of its own shard if
// there is one, otherwise the most recent of another shard, which is first moved: a short coroutine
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
#include <mutex>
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
struct Access;
struct Connection;
}  // namespace transport_detail

// A cap on the idle backend connections of every transport that shares it,
// over all their keys: returning a connection that would make one too many
// closes the least recently used idle connection of any key. The per-key
// rules stay as they are (at most 2 idle per key, the most recent reused
// first, waiting requests served before the idle list).
class IdleConnectionBudget {
 public:
  explicit IdleConnectionBudget(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  IdleConnectionBudget(const IdleConnectionBudget&) = delete;
  IdleConnectionBudget& operator=(const IdleConnectionBudget&) = delete;

  // The budget of every transport made without one of its own: a quarter of
  // the process's open-file limit as it stands at the first call. Idle
  // connections only save the next request of their key a dial; the other
  // three quarters stay for what cannot wait: client connections, the
  // backend connections and files of requests in flight, and the event
  // loops' own descriptors. So no run of Host values, however long, can use
  // up the descriptors that accepting and serving need.
  static const std::shared_ptr<IdleConnectionBudget>& ForProcess();

  std::size_t limit() const { return limit_; }
  std::size_t count() const;

  // For the transport (backend_pool.cpp). Idle connections are kept in the
  // order they became idle. Add and Remove are called with the pool's lock
  // held; TakeOldestOverLimit without it.
  struct Victim {
    std::shared_ptr<transport_detail::Pool> pool;
    std::shared_ptr<transport_detail::Connection> conn;
    std::uint64_t idle_gen = 0;  // the idle spell the budget knew of
  };
  void Add(transport_detail::Pool& pool, transport_detail::Connection& conn, std::uint64_t gen);
  void Remove(transport_detail::Connection& conn);
  // Unlinks the least recently used idle connection while there are more
  // than the limit: the one to close, if its pool still exists.
  std::optional<Victim> TakeOldestOverLimit();

 private:
  void Unlink(transport_detail::Connection& conn);

  const std::size_t limit_;
  mutable std::mutex mu_;
  transport_detail::Connection* oldest_ = nullptr;
  transport_detail::Connection* newest_ = nullptr;
  std::size_t count_ = 0;
};

// The answer of a backend. The body is read through Read(); reading it to
// its end fills `trailer` and frees the connection for reuse. Close() must be
// awaited before the request's body stream goes away: it ends the exchange
// (closing the connection when the body was not read to its end) and waits
// until the task writing the request body has stopped. A response lives in
// its exchange's state and is handed out as a BackendResponsePtr; letting go
// of one that was not closed closes its connection.
class BackendResponse {
 public:
  BackendResponse() = default;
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

  // Lets go of a response: what letting go of an unclosed one does, then
  // the exchange goes back to its thread's spares.
  struct Release {
    void operator()(BackendResponse* response) const;
  };

 private:
  friend struct transport_detail::Access;
  transport_detail::Exchange* exchange_ = nullptr;
  bool closed_ = false;
};

using BackendResponsePtr = std::unique_ptr<BackendResponse, BackendResponse::Release>;

class BackendTransport {
 public:
  // Idle connections count against `budget`, the process's by default.
  BackendTransport(
      std::shared_ptr<const BackendDialer> dialer, BackendEndpoint endpoint,
      std::shared_ptr<IdleConnectionBudget> budget = IdleConnectionBudget::ForProcess());
  ~BackendTransport();
  BackendTransport(const BackendTransport&) = delete;
  BackendTransport& operator=(const BackendTransport&) = delete;

  // Sends `req` and returns once a final response head has arrived. Must be
  // called on the executor of `req.context` (when set). `req` and what it
  // points to stay valid until the returned response is closed.
  asio::awaitable<Result<BackendResponsePtr>> Send(OutboundRequest& req);

  const BackendEndpoint& endpoint() const;

  // Idle connections currently pooled, over all keys (for tests and
  // diagnostics).
  std::size_t IdleCount() const;

 private:
  std::shared_ptr<transport_detail::Pool> pool_;
};

}  // namespace ostrel
