// BackendTransport: carries the requests of one proxy route to the route's
// backend over HTTP/1.1 and keeps backend connections for reuse.
//
// Threading. Shards are io_contexts run by one thread each; a request's
// coroutine runs on its connection's shard. One transport serves requests of
// all shards. A backend connection's socket is bound to one shard at a time,
// and all of one exchange (writing the request, reading the response,
// relaying its body) runs on the shard of the request that uses it; an idle
// connection is watched on the shard where it was last used.
//
// What the shards share about one PoolKey is its idle connections, at most
// two, each in a slot that holds the connection's pointer, and its queue of
// waiting requests. A request takes an idle connection by swapping its
// pointer out of the slot and returns one by swapping it into a free slot,
// so a request that finds a connection of its own shard, and its return,
// take no lock that another shard takes in the steady state: only the idle
// budget's list of its own shard, whose mutex another shard takes only to
// give up or move one of its connections. The waiting queues are guarded by
// the transport's one mutex, taken when no idle connection is found and
// when a connection is returned while requests wait; a count of waiting
// requests beside the slots tells a return whether to look. A request
// counts itself before it looks at the slots once more, and a return fills
// its slot before it reads the count, so one of the two always sees the
// other: no request waits for a dial while a connection sits idle.
//
// A request takes the most recent idle connection of its own shard if there
// is one, otherwise the most recent of another shard, which is first moved:
// a short coroutine on the owning shard stops the idle watch and releases
// the descriptor, which is then wrapped in a new socket on the request's
// shard. A connection returned while a request of another shard waits for
// its key is released on the returning shard and handed over by a post to
// the waiter's executor. Idle watches carry a generation number, so a watch
// that wakes after its connection was taken does nothing.
//
// The implementation is split by concern; proxy/transport_parts.h names the
// files and holds what they share.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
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
struct BudgetShard;
}  // namespace transport_detail

// A cap on the idle backend connections of every transport that shares it,
// over all their keys: returning a connection that would make one too many
// closes the least recently used idle connection of any key. The per-key
// rules stay as they are (at most 2 idle per key, the most recent reused
// first, waiting requests served before the idle list).
//
// The count is one atomic; the idle connections are kept in one list per
// shard, oldest first, whose mutex its own shard takes for every return and
// take, and other shards only to give one of its connections up or move it.
// Giving up the least recently used compares the oldest of every shard.
class IdleConnectionBudget {
 public:
  explicit IdleConnectionBudget(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  ~IdleConnectionBudget();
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
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend struct transport_detail::Access;
  // The list of one shard (backend_pool.cpp).
  transport_detail::BudgetShard& ShardOf(asio::execution_context* context);

  const std::size_t limit_;
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;  // adding a shard
  std::atomic<transport_detail::BudgetShard*> shards_{nullptr};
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
