// The parts of BackendTransport, shared by the files that implement it:
// backend_pool.cpp (backend connections, the idle lists and waiting
// requests, moves between shards), request_body_tasks.cpp (the tasks that
// read the client's body and write it to the backend), backend_response.cpp
// (reading the answer's body, gzip decoding, a protocol switch),
// backend_exchange.cpp (the per-request state, kept per thread for reuse)
// and backend_transport.cpp (one round trip and its retry). Threading is
// described in backend_transport.h.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/body_reader.h"
#include "http/chunked.h"
#include "http/request_context.h"
#include "net/draining_read.h"
#include "net/event.h"
#include "net/memory_trim.h"
#include "net/socket_family.h"
#include "proxy/backend_transport.h"
#include "proxy/gzip_decoder.h"
#include "proxy/pool_key.h"
#include "proxy/request_head.h"
#include "proxy/response_head.h"

namespace ostrel {
namespace transport_detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kBufferSize = 4096;
// Heads from a backend above this size are reported to the memory trim
// when their response is destroyed.
inline constexpr std::size_t kLargeHeadBytes = 32 * 1024;
inline constexpr std::size_t kBodyCopySize = 32768;
inline constexpr std::size_t kMaxIdlePerKey = 2;
// How many keys a shard remembers the shared state of.
inline constexpr std::size_t kKeysKeptPerShard = 16;
inline constexpr int kMaxInformational = 5;
inline constexpr auto kWriterWait = std::chrono::milliseconds(50);
inline constexpr auto kProbeWait = std::chrono::milliseconds(200);
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kHeadTooLargeText =
    "http: backend response headers exceeded 10485760 bytes";
inline constexpr std::string_view kTooManyInformationalText =
    "http: too many informational responses from backend";
inline constexpr std::string_view kWriteBrokeText =
    "http: backend connection broke while writing the request: ";

inline asio::execution_context* ContextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

inline Error CanceledError() {
  return Error(ErrorKind::kCanceled, RequestContext::CanceledText());
}

struct KeyShared;
struct BudgetShard;
struct PoolShard;

// One backend connection. Touched only on the shard its socket is bound to,
// except `idle_gen` (atomic), `self_while_idle` (handed over by its slot),
// and its place in the budget's list, which that list's mutex guards.
struct Connection : std::enable_shared_from_this<Connection> {
  // The address family is the socket's own (a move to another shard needs
  // it to wrap the descriptor again).
  Connection(BackendSocket s, asio::any_io_executor ex, std::shared_ptr<KeyShared> k,
             PoolShard* shard)
      : executor(std::move(ex)),
        home(shard),
        key(std::move(k)),
        family(FamilyOf(s)),
        rbuf(new char[kBufferSize]) {
    socket.emplace(std::move(s));
  }
  ~Connection() {
    Close();
    if (rcap > kBufferSize)
      NoteLargeFree(executor, rcap);
  }

  std::optional<BackendSocket> socket;
  asio::any_io_executor executor;  // the shard the socket is bound to
  PoolShard* home;                 // the pool's part on that shard
  std::shared_ptr<KeyShared> key;
  int family;
  std::unique_ptr<char[]> rbuf;
  std::size_t rcap = kBufferSize;
  std::size_t rbegin = 0;
  std::size_t rend = 0;
  bool reused = false;  // has been in the idle pool
  bool eof = false;     // the backend ended its stream
  // Counts idle spells; a watch of an earlier spell does nothing.
  std::atomic<std::uint64_t> idle_gen{0};
  // While the connection sits in a slot: the reference the slot stands
  // for, which whoever takes the connection out of the slot takes over.
  std::shared_ptr<Connection> self_while_idle;
  char peek_byte = 0;  // target of the idle watch's peek
  // Its place among the idle connections of its shard's budget list.
  BudgetShard* budget_shard = nullptr;
  Connection* older = nullptr;
  Connection* newer = nullptr;
  bool linked = false;
  Clock::time_point idle_since;

  std::string_view Buffered() const { return {rbuf.get() + rbegin, rend - rbegin}; }
  void Consume(std::size_t n) {
    rbegin += n;
    if (rbegin == rend)
      rbegin = rend = 0;
  }
  // Copies up to `n` buffered bytes to `out` and consumes them: the count.
  std::size_t TakeBuffered(char* out, std::size_t n) {
    n = std::min(n, rend - rbegin);
    std::memcpy(out, rbuf.get() + rbegin, n);
    Consume(n);
    return n;
  }
  // Makes room for more bytes at the end of the buffer, growing it up to
  // `limit` bytes. False when the buffered bytes already fill `limit`.
  bool MakeRoom(std::size_t limit) {
    if (rend < rcap)
      return true;
    std::size_t used = rend - rbegin;
    if (rbegin > 0) {
      std::memmove(rbuf.get(), rbuf.get() + rbegin, used);
      rbegin = 0;
      rend = used;
      return true;
    }
    if (rcap >= limit)
      return false;
    std::size_t cap = std::min(limit, rcap * 2);
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), rbuf.get(), used);
    rbuf = std::move(grown);
    rcap = cap;
    return true;
  }
  // Back to the ordinary buffer size once a large head has been read.
  void ShrinkBuffer() {
    std::size_t used = rend - rbegin;
    if (rcap == kBufferSize || used > kBufferSize)
      return;
    NoteLargeFree(executor, rcap);
    std::unique_ptr<char[]> small(new char[kBufferSize]);
    std::memcpy(small.get(), rbuf.get() + rbegin, used);
    rbuf = std::move(small);
    rcap = kBufferSize;
    rbegin = 0;
    rend = used;
  }
  int fd() { return socket ? socket->native_handle() : -1; }
  void Close() {
    if (socket && socket->is_open()) {
      asio::error_code ignored;
      socket->close(ignored);
    }
  }
  // Wraps a released descriptor in a socket on `ex`, the executor of
  // `shard`.
  bool Attach(PoolShard& shard, const asio::any_io_executor& ex, int descriptor) {
    asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
    socket.emplace(ex);
    asio::error_code ec;
    socket->assign(protocol, descriptor, ec);
    if (ec) {
      ::close(descriptor);
      socket.reset();
      return false;
    }
    AssumeOwnNonBlocking(*socket);  // still non-blocking, and still the only copy
    MarkNothingToRead(*socket);
    executor = ex;
    home = &shard;
    return true;
  }
};

// A request waiting for a connection of its key.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, PoolShard& s)
      : executor(ex), context(ContextOf(ex)), shard(s) {}
  asio::any_io_executor executor;
  asio::execution_context* context;
  PoolShard& shard;
  // Set on the waiter's executor when a connection (or the dial's error)
  // has been delivered, or when the request is cancelled.
  Event event;
  // Guarded by the pool mutex.
  bool served = false;  // a connection (or the dial's error) is on its way
  bool gone = false;    // the request stopped waiting
  // Touched on the waiter's executor only.
  bool delivered = false;
  bool unwanted = false;  // served, but the request went on without it
  std::shared_ptr<Connection> conn;
  std::optional<Error> error;
};

// The idle connections of one shard, for one budget: oldest first. Its
// mutex is taken by its own shard on every return and take, by another
// shard only to give one of them up or move it.
struct BudgetShard {
  BudgetShard(asio::execution_context* c, std::atomic<std::size_t>& n) : context(c), count(n) {}
  asio::execution_context* const context;
  std::atomic<std::size_t>& count;  // the budget's, over every shard
  std::mutex mu;
  Connection* oldest = nullptr;
  Connection* newest = nullptr;
  BudgetShard* next = nullptr;  // the budget's list of shards, only ever grown
};

// What the shards share about one key: its idle connections, each in a
// slot, and the requests waiting for one. A slot holds a connection's
// pointer while it is idle; taking it out (compare-and-swap to null) is
// what claims the connection, so two requests never take the same one.
// The slot's stamp and shard say when and where it was returned, so that
// the most recent of the taker's own shard is found without touching the
// connections.
struct KeyShared {
  KeyShared(std::weak_ptr<Pool> p, PoolKey k) : pool(std::move(p)), key(std::move(k)) {}
  ~KeyShared();  // leaves the pool's map of keys

  struct Slot {
    std::atomic<Connection*> conn{nullptr};
    std::atomic<std::uint64_t> stamp{0};       // larger is more recent
    std::atomic<BudgetShard*> shard{nullptr};  // where the connection is bound
  };

  const std::weak_ptr<Pool> pool;
  const PoolKey key;
  Slot slots[kMaxIdlePerKey];
  std::atomic<std::uint64_t> returns{0};  // stamps the slots
  // Requests queued and neither served nor gone. A return reads it after
  // filling its slot; a request counts itself before it looks again.
  std::atomic<int> waiting{0};
  // Guarded by the pool mutex; the oldest first.
  std::deque<std::shared_ptr<Waiter>> waiters;
};

// Marks a slot that a return has reserved and is still filling: neither
// free nor a connection to take.
inline Connection* const kReserved = reinterpret_cast<Connection*>(alignof(Connection));

inline bool IsConnection(const Connection* c) {
  return c != nullptr && c != kReserved;
}

// What one shard keeps of a pool: the keys its requests used lately, so
// that finding a key's shared state takes no lock, and its budget list.
// Touched on that shard only.
struct PoolShard {
  PoolShard(asio::execution_context* c, BudgetShard& b) : context(c), budget(b) {}
  asio::execution_context* const context;
  BudgetShard& budget;
  std::unordered_map<PoolKey, std::shared_ptr<KeyShared>, PoolKeyHash> keys;
  PoolShard* next = nullptr;  // the pool's list of shards, only ever grown
};

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(std::shared_ptr<const BackendDialer> d, BackendEndpoint e,
       std::shared_ptr<IdleConnectionBudget> b)
      : dialer(std::move(d)), endpoint(std::move(e)), budget(std::move(b)) {}
  // Closes the idle connections; the transport outlives its shards'
  // activity (it is destroyed only when they no longer run).
  ~Pool();

  // The state of `key` shared by every shard; `here` caches it.
  std::shared_ptr<KeyShared> KeyFor(const PoolKey& key, PoolShard& here);
  // What the shard of `context` keeps of this pool.
  PoolShard& ShardOf(asio::execution_context* context);

  std::shared_ptr<const BackendDialer> dialer;
  BackendEndpoint endpoint;
  std::shared_ptr<IdleConnectionBudget> budget;
  // Guards `keys` and every key's waiters.
  mutable std::mutex mu;
  struct KeyEntry {
    std::weak_ptr<KeyShared> state;
    const KeyShared* raw;  // tells a replaced entry from the one being destroyed
  };
  std::unordered_map<PoolKey, KeyEntry, PoolKeyHash> keys;
  std::atomic<PoolShard*> shards{nullptr};
};

struct Exchange;

// A counted reference to an Exchange. Every user of an exchange runs on its
// shard, so the count is a plain integer; the last reference gives the
// exchange back to its thread's spares.
class ExchangeRef {
 public:
  ExchangeRef() = default;
  explicit ExchangeRef(Exchange* e);
  ExchangeRef(const ExchangeRef& other) : ExchangeRef(other.e_) {}
  ExchangeRef(ExchangeRef&& other) noexcept : e_(std::exchange(other.e_, nullptr)) {}
  ExchangeRef& operator=(ExchangeRef other) noexcept {
    std::swap(e_, other.e_);
    return *this;
  }
  ~ExchangeRef() { reset(); }
  // Takes over a reference counted already (one that release() gave up).
  static ExchangeRef Adopt(Exchange* e) {
    ExchangeRef ref;
    ref.e_ = e;
    return ref;
  }
  Exchange* release() { return std::exchange(e_, nullptr); }
  void reset();
  Exchange* get() const { return e_; }
  Exchange* operator->() const { return e_; }
  Exchange& operator*() const { return *e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  Exchange* e_ = nullptr;
};

// The body side of a response.
struct BodyState {
  ResponseFraming::Kind kind = ResponseFraming::Kind::kNone;
  std::int64_t remaining = 0;
  ChunkedDecoder chunked{kBufferSize, kMaxResponseHeadBytes};
  bool close_after = false;
  bool upgrade = false;
  bool ended = false;
  std::optional<Error> failure;
  // Set when the transport asked for gzip and the backend used it.
  std::unique_ptr<GzipDecoder> gunzip;
  bool raw_eof = false;
  bool delivered_end = false;  // the caller has seen the end
};

// The state of one Send: the request's head bytes, the response with its
// head and body state, and what the sending coroutine, the response, the
// cancellation hook and the tasks reading the request body share. One is
// taken from the thread's spares for every Send and given back when its
// last reference goes, so a proxied request allocates none of it.
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // An exchange for a Send on `ex`, from the thread's spares when it has one.
  static ExchangeRef Start(std::shared_ptr<Pool> p, const asio::any_io_executor& ex);

  int refs = 0;
  std::shared_ptr<Pool> pool;
  PoolShard* shard = nullptr;      // the pool's part on this exchange's shard
  std::shared_ptr<KeyShared> key;  // the request's key
  asio::any_io_executor executor;
  std::shared_ptr<Connection> conn;  // while the exchange uses one
  std::shared_ptr<Waiter> waiter;    // while it waits for one
  bool cancelled = false;
  bool head_done = false;
  bool request_close = false;
  int status = 0;

  // Tasks reading the client's body: the probe and the writer.
  int body_tasks = 0;
  bool stop_body = false;
  bool writer_started = false;
  bool writer_ok = false;  // the whole request has been written
  std::optional<Error> writer_error;
  asio::cancellation_signal probe_stop;
  asio::cancellation_signal writer_stop;
  // The first piece of an open-ended body, read ahead by the probe.
  bool probe_running = false;
  bool probe_eof = false;
  std::size_t probe_n = 0;
  std::optional<Error> probe_error;
  std::unique_ptr<char[]> probe_buf;

  // Set when a body task ends, the client goes away, or a wait's limit
  // passes; the one waiting (the sender or the response) checks what.
  Event event;
  // Set when the probe ends (the writer waits for it).
  Event probe_event;
  // For a wait with a limit (the probe's first byte, the writer's end after
  // the answer): made on first use, so most exchanges never have one.
  std::optional<asio::steady_timer> limit_timer;
  std::uint64_t limit_gen = 0;
  bool limit_passed = false;

  // The request head as it goes to the backend.
  std::string head;
  // The head being read (informational answers, then the final one) and the
  // answer the caller gets, which takes over its fields.
  BackendResponseHead head_fields;
  BackendResponse response;
  BodyState body;

  // Lets `limit` pass before the event is set by a task; a later call (or
  // StopLimit) replaces it.
  void StartLimit(Clock::duration limit);
  void StopLimit();

  void Wake() { event.Set(); }

  void StopBodyTasksAsync() {
    if (body_tasks == 0)
      return;
    stop_body = true;
    probe_stop.emit(asio::cancellation_type::terminal);
    writer_stop.emit(asio::cancellation_type::terminal);
    probe_event.Set();
  }

  // The client went away (or the handler returned).
  void OnCancel() {
    if (cancelled)
      return;
    cancelled = true;
    if (waiter)
      waiter->event.Set();
    if (conn && conn->socket) {
      asio::error_code ignored;
      conn->socket->cancel(ignored);
    }
    StopBodyTasksAsync();
    Wake();
  }

  // Ends the use of the connection: back to the pool or closed.
  void ReleaseConnection(bool reusable);

  // Fires OnCancel when the client's request context does.
  RequestContext::Hook cancel_hook;
  static void CancelThunk(void* self) { static_cast<Exchange*>(self)->OnCancel(); }

  // Called by the last reference: readies the exchange for the next Send
  // of the thread and keeps it, or frees it.
  static void Recycle(Exchange* e);
};

inline ExchangeRef::ExchangeRef(Exchange* e) : e_(e) {
  if (e_ != nullptr)
    ++e_->refs;
}

inline void ExchangeRef::reset() {
  Exchange* e = std::exchange(e_, nullptr);
  if (e != nullptr && --e->refs == 0)
    Exchange::Recycle(e);
}

// Reaches the private parts of a response.
struct Access {
  static Exchange*& exchange(BackendResponse& r) { return r.exchange_; }
  static bool& closed(BackendResponse& r) { return r.closed_; }
  static BudgetShard& budget_shard(IdleConnectionBudget& b, asio::execution_context* c) {
    return b.ShardOf(c);
  }
  static std::atomic<std::size_t>& budget_count(IdleConnectionBudget& b) { return b.count_; }
  static std::size_t budget_limit(const IdleConnectionBudget& b) { return b.limit_; }
  static BudgetShard* budget_shards(const IdleConnectionBudget& b) {
    return b.shards_.load(std::memory_order_acquire);
  }
};

// Backend connections (backend_pool.cpp). Gets a connection for `key` into
// exch.conn: an idle one, one dialled at once, or whichever comes first of
// a returned one and a new dial.
asio::awaitable<Result<void>> Acquire(Exchange& exch);
// The common case of Acquire, without a coroutine: the most recent idle
// connection of this shard, if there is one; false when there is none.
bool TakeIdleOfThisShard(Exchange& exch);
// Returns a connection after an exchange (or a dial nobody wants any more):
// to the oldest waiter of its key, else to an idle slot, else closed. Runs
// on the connection's shard.
void PutIdle(Pool& pool, const std::shared_ptr<Connection>& conn);

// The tasks around the client's body (request_body_tasks.cpp). WaitBodyTasks
// waits until they are done, or until `limit` (when set) passes: true when
// none is left. RunProbe reads ahead the first piece of an open-ended body;
// RunWriter writes the request body.
asio::awaitable<bool> WaitBodyTasks(Exchange& exch, std::optional<Clock::duration> limit);
asio::awaitable<void> StopBodyTasks(Exchange& exch);
Error WriteBroke(const asio::error_code& ec);
asio::awaitable<void> RunProbe(ExchangeRef exch, BodyReader* body);
asio::awaitable<void> RunWriter(ExchangeRef exch, std::shared_ptr<Connection> conn,
                                const OutboundRequest* req, BodyFraming framing);

// The answer (backend_response.cpp). EndOfBody ends a response body: the
// connection is reused when the response allows it and the request was
// written completely. ReadFailure maps a failed read of the response to its
// error.
asio::awaitable<void> EndOfBody(Exchange& exch, BodyState& b);
// EndOfBody when it needs no wait: false, with nothing changed, when the
// connection's reuse waits for the task writing the request body.
bool EndOfBodyAtOnce(Exchange& exch, BodyState& b);
Error ReadFailure(const Exchange& exch, const asio::error_code& ec, bool mid_message);

}  // namespace transport_detail
}  // namespace ostrel
