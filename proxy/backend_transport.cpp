#include "proxy/backend_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "proxy/gzip_decoder.h"
#include "proxy/pool_key.h"
#include "proxy/request_head.h"
#include "proxy/response_head.h"
#include "server/body_reader.h"
#include "server/chunked.h"
#include "server/draining_read.h"
#include "server/memory_trim.h"
#include "server/request.h"
#include "server/request_context.h"

namespace ostrel {
namespace transport_detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 4096;
// Heads from a backend above this size are reported to the memory trim
// when their response is destroyed.
constexpr std::size_t kLargeHeadBytes = 32 * 1024;
constexpr std::size_t kBodyCopySize = 32768;
constexpr std::size_t kMaxIdlePerKey = 2;
// How many keys a pool keeps before it erases those with nothing left.
constexpr std::size_t kEmptyKeysKept = 16;
constexpr int kMaxInformational = 5;
constexpr auto kWriterWait = 50ms;
constexpr auto kProbeWait = 200ms;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kHeadTooLargeText =
    "http: backend response headers exceeded 10485760 bytes";
constexpr std::string_view kTooManyInformationalText =
    "http: too many informational responses from backend";
constexpr std::string_view kWriteBrokeText =
    "http: backend connection broke while writing the request: ";

asio::execution_context* ContextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

Error CanceledError() {
  return Error(ErrorKind::kCanceled, RequestContext::CanceledText());
}

// Whether unsolicited bytes on an idle connection are a 408 status line,
// which a backend sends before it closes an idle connection.
bool Is408Response(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

void ReportUnsolicited(std::string_view bytes) {
  if (Is408Response(bytes))
    return;
  std::string line = "Unsolicited response received on idle HTTP channel starting with ";
  AppendQuoted(line, bytes);
  line += "; err=<nil>";
  Log(line);
}

}  // namespace

// One backend connection. Touched only on the shard its socket is bound to,
// except `idle_gen`, which the pool mutex guards.
struct Connection {
  Connection(BackendSocket s, asio::any_io_executor ex, PoolKey k, int address_family)
      : executor(std::move(ex)),
        key(std::move(k)),
        family(address_family),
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
  PoolKey key;
  int family;  // AF_UNSPEC until a move looks it up
  std::unique_ptr<char[]> rbuf;
  std::size_t rcap = kBufferSize;
  std::size_t rbegin = 0;
  std::size_t rend = 0;
  bool reused = false;  // has been in the idle pool
  bool eof = false;     // the backend ended its stream
  std::uint64_t idle_gen = 0;
  char peek_byte = 0;  // target of the idle watch's peek

  std::string_view Buffered() const { return {rbuf.get() + rbegin, rend - rbegin}; }
  void Consume(std::size_t n) {
    rbegin += n;
    if (rbegin == rend)
      rbegin = rend = 0;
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
  // Wraps a released descriptor in a socket on `ex`. A TCP connection's
  // address family is looked up on its first move and kept.
  bool Attach(const asio::any_io_executor& ex, int descriptor) {
    if (family == AF_UNSPEC) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      family = AF_INET;
      if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        family = ss.ss_family;
    }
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
    executor = ex;
    return true;
  }
};

// A request waiting for a connection of its key.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : executor(ex), context(ContextOf(ex)), timer(ex, Clock::time_point::max()) {}
  asio::any_io_executor executor;
  asio::execution_context* context;
  asio::steady_timer timer;
  // Guarded by the pool mutex.
  bool served = false;  // a connection (or the dial's error) is on its way
  bool gone = false;    // the request stopped waiting
  // Touched on the waiter's executor only.
  bool delivered = false;
  std::shared_ptr<Connection> conn;
  std::optional<Error> error;
};

struct IdleEntry {
  std::shared_ptr<Connection> conn;
  asio::execution_context* owner;
  asio::any_io_executor executor;
};

struct KeyState {
  std::vector<IdleEntry> idle;  // most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters;
};

struct Pool {
  Pool(std::shared_ptr<const BackendDialer> d, BackendEndpoint e)
      : dialer(std::move(d)), endpoint(std::move(e)) {}
  ~Pool() {
    // Idle sockets are closed here; the transport outlives its shards'
    // activity (it is destroyed only when they no longer run).
    for (auto& [key, ks] : keys) {
      for (IdleEntry& e : ks.idle)
        e.conn->Close();
    }
  }

  std::shared_ptr<const BackendDialer> dialer;
  BackendEndpoint endpoint;
  // Known for Unix sockets; a TCP address may be of either family.
  int family = endpoint.network == "unix" ? AF_UNIX : AF_UNSPEC;
  mutable std::mutex mu;
  std::unordered_map<PoolKey, KeyState, PoolKeyHash> keys;

  // Under `mu`: forgets the key when nothing is left for it. A few empty
  // keys are kept, so that a busy key is not erased and inserted again on
  // every request; the count stays bounded whatever Host values arrive.
  void EraseIfEmpty(const PoolKey& key) {
    if (keys.size() <= kEmptyKeysKept)
      return;
    auto it = keys.find(key);
    if (it != keys.end() && it->second.idle.empty() && it->second.waiters.empty())
      keys.erase(it);
  }
};

// The state of one Send, shared by the sending coroutine, the response, the
// cancellation watch and the tasks that read the request body.
struct Exchange {
  Exchange(std::shared_ptr<Pool> p, const asio::any_io_executor& ex)
      : pool(std::move(p)), executor(ex), event(ex, Clock::time_point::max()) {}

  std::shared_ptr<Pool> pool;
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

  // Wakes coroutines waiting for a body task.
  asio::steady_timer event;
  // Wakes the writer waiting for the probe.
  asio::steady_timer probe_timer{executor, Clock::time_point::max()};

  void Wake() { event.cancel(); }

  void StopBodyTasksAsync() {
    if (body_tasks == 0)
      return;
    stop_body = true;
    probe_stop.emit(asio::cancellation_type::terminal);
    writer_stop.emit(asio::cancellation_type::terminal);
    probe_timer.cancel();
  }

  // The client went away (or the handler returned).
  void OnCancel() {
    if (cancelled)
      return;
    cancelled = true;
    if (waiter)
      waiter->timer.cancel();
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
};

namespace {

void StartIdleWatch(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Connection>& conn,
                    std::uint64_t gen);

// Closes a connection that holds bytes beyond the last response, which no
// request asked for; a 408 answer is closed silently, anything else logged.
// Returns whether the connection was clean.
bool DropIfUnsolicited(Connection& conn) {
  if (conn.Buffered().empty())
    return true;
  ReportUnsolicited(conn.Buffered());
  conn.Close();
  return false;
}

// Whether an idle connection moved from another shard is still usable: the
// backend may have closed it or sent something while the move was under
// way. One that is not is closed.
bool IsHealthy(Connection& conn) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return DropIfUnsolicited(conn);
  if (n > 0 && conn.MakeRoom(conn.rcap)) {
    ssize_t got =
        ::recv(conn.fd(), conn.rbuf.get() + conn.rend, conn.rcap - conn.rend, MSG_DONTWAIT);
    if (got > 0)
      conn.rend += static_cast<std::size_t>(got);
  }
  if (!conn.Buffered().empty())
    ReportUnsolicited(conn.Buffered());
  conn.Close();
  return false;
}

// Hands a connection of this shard to a waiter, on the waiter's shard.
void HandOver(std::shared_ptr<Connection> conn, std::shared_ptr<Waiter> w) {
  if (w->context == ContextOf(conn->executor)) {
    w->conn = std::move(conn);
    w->delivered = true;
    w->timer.cancel();
    return;
  }
  asio::error_code ec;
  int descriptor = conn->socket->release(ec);
  conn->socket.reset();
  if (ec)
    descriptor = -1;
  asio::any_io_executor target = w->executor;
  asio::post(target, [w = std::move(w), conn = std::move(conn), descriptor]() {
    if (descriptor >= 0 && conn->Attach(w->executor, descriptor))
      w->conn = conn;
    w->delivered = true;  // without a connection the waiter tries again
    w->timer.cancel();
  });
}

// Returns a connection after an exchange: to the oldest
// waiter of its key, else to the idle list unless that holds enough already.
// Runs on the connection's shard.
void PutIdle(const std::shared_ptr<Pool>& pool, std::shared_ptr<Connection> conn) {
  if (!DropIfUnsolicited(*conn))
    return;
  conn->ShrinkBuffer();
  conn->reused = true;
  std::shared_ptr<Waiter> w;
  bool idle = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(pool->mu);
    KeyState& ks = pool->keys[conn->key];
    while (!ks.waiters.empty()) {
      std::shared_ptr<Waiter> candidate = std::move(ks.waiters.front());
      ks.waiters.pop_front();
      if (!candidate->served && !candidate->gone) {
        candidate->served = true;
        w = std::move(candidate);
        break;
      }
    }
    if (!w && ks.idle.size() < kMaxIdlePerKey) {
      gen = ++conn->idle_gen;
      ks.idle.push_back({conn, ContextOf(conn->executor), conn->executor});
      idle = true;
    }
    pool->EraseIfEmpty(conn->key);
  }
  if (w) {
    HandOver(std::move(conn), std::move(w));
  } else if (idle) {
    StartIdleWatch(pool, conn, gen);
  } else {
    conn->Close();
  }
}

// An idle connection became readable: the backend closed it or sent bytes
// nobody asked for (they are still in the socket: the watch only peeks).
// Either way it leaves the pool and is closed.
void OnIdleEvent(const std::weak_ptr<Pool>& weak, const std::shared_ptr<Connection>& conn,
                 std::uint64_t gen, const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted)
    return;
  std::shared_ptr<Pool> pool = weak.lock();
  if (!pool)
    return;
  {
    std::lock_guard lock(pool->mu);
    if (conn->idle_gen != gen)
      return;  // taken in the meantime
    ++conn->idle_gen;
    auto it = pool->keys.find(conn->key);
    if (it != pool->keys.end()) {
      std::erase_if(it->second.idle, [&](const IdleEntry& e) { return e.conn == conn; });
      pool->EraseIfEmpty(conn->key);
    }
  }
  ssize_t n;
  do {
    n = ::recv(conn->fd(), conn->rbuf.get() + conn->rend, conn->rcap - conn->rend, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    PutIdle(pool, conn);  // nothing there after all
    return;
  }
  if (n > 0) {
    conn->rend += static_cast<std::size_t>(n);
    ReportUnsolicited(conn->Buffered());
  }
  conn->Close();
}

// Watches an idle connection for the backend's next byte or hang-up. The
// receive only peeks, so a watch cancelled after it completed leaves the
// socket as it was; and it is tried at once unless the last read emptied
// the socket and nothing arrived since, so what arrived before the watch
// started is seen too.
void StartIdleWatch(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Connection>& conn,
                    std::uint64_t gen) {
  AsyncReadDraining(
      *conn->socket, asio::buffer(&conn->peek_byte, 1),
      [weak = std::weak_ptr<Pool>(pool), conn, gen](const asio::error_code& ec, std::size_t) {
        OnIdleEvent(weak, conn, gen, ec);
      },
      MSG_PEEK);
}

// On the shard that owns an idle connection: stops its idle watch and
// releases the descriptor (-1 when that fails).
asio::awaitable<int> ReleaseOnOwner(std::shared_ptr<Connection> conn) {
  asio::error_code ec;
  conn->socket->cancel(ec);
  int fd = conn->socket->release(ec);
  if (ec) {
    conn->Close();
    fd = -1;
  }
  conn->socket.reset();
  co_return fd;
}

// Moves an idle connection from its shard to `here`.
asio::awaitable<bool> MoveConnection(const std::shared_ptr<Connection>& conn,
                                     const asio::any_io_executor& owner,
                                     const asio::any_io_executor& here) {
  // Named, so that no temporary with a destructor sits in the co_await
  // expression.
  asio::awaitable<int> release = ReleaseOnOwner(conn);
  int descriptor = co_await asio::co_spawn(owner, std::move(release), asio::use_awaitable);
  if (descriptor < 0)
    co_return false;
  co_return conn->Attach(here, descriptor);
}

void RemoveWaiter(Pool& pool, const PoolKey& key, const std::shared_ptr<Waiter>& w) {
  auto it = pool.keys.find(key);
  if (it == pool.keys.end())
    return;
  auto& q = it->second.waiters;
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
  pool.EraseIfEmpty(key);
}

// Dials a new connection for a waiting request. Not tied to the request's
// cancellation: a connection the request no longer wants goes to the pool.
asio::awaitable<void> DialFor(std::shared_ptr<Pool> pool, PoolKey key, std::shared_ptr<Waiter> w) {
  auto ex = co_await asio::this_coro::executor;
  tasks::TaskScope task(tasks::TaskKind::kDial);
  Result<BackendSocket> socket = Error("");
  {
    auto wait = task.Wait("dialing the backend");
    socket = co_await pool->dialer->Dial(pool->endpoint);
  }
  std::shared_ptr<Connection> conn;
  if (socket)
    conn = std::make_shared<Connection>(std::move(*socket), ex, key, pool->family);
  bool deliver = false;
  {
    std::lock_guard lock(pool->mu);
    if (!w->served && !w->gone) {
      w->served = true;
      deliver = true;
      RemoveWaiter(*pool, key, w);
    }
  }
  if (deliver) {
    w->conn = std::move(conn);
    if (!socket)
      w->error = socket.error();
    w->delivered = true;
    w->timer.cancel();
  } else if (conn) {
    PutIdle(pool, std::move(conn));
  }
}

// Gets a connection for `key` into exch->conn: an idle one, or whichever
// comes first of a returned one and a new dial.
asio::awaitable<Result<void>> Acquire(const std::shared_ptr<Exchange>& exch, const PoolKey& key) {
  const std::shared_ptr<Pool>& pool = exch->pool;
  const asio::any_io_executor& ex = exch->executor;
  asio::execution_context* here = ContextOf(ex);
  bool dialed_at_once = false;
  for (;;) {
    if (exch->cancelled)
      co_return CanceledError();
    std::shared_ptr<Connection> conn;
    asio::any_io_executor owner;
    bool same_shard = false;
    bool dial_now = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(pool->mu);
      KeyState& ks = pool->keys[key];
      if (!ks.idle.empty()) {
        // The most recent of this shard, else the most recent of any.
        std::size_t pick = ks.idle.size() - 1;
        for (std::size_t i = ks.idle.size(); i-- > 0;) {
          if (ks.idle[i].owner == here) {
            pick = i;
            break;
          }
        }
        same_shard = ks.idle[pick].owner == here;
        conn = std::move(ks.idle[pick].conn);
        owner = ks.idle[pick].executor;
        ks.idle.erase(ks.idle.begin() + static_cast<std::ptrdiff_t>(pick));
        ++conn->idle_gen;
        pool->EraseIfEmpty(key);
      } else if (!dialed_at_once) {
        dial_now = true;
        pool->EraseIfEmpty(key);
      } else {
        waiter = std::make_shared<Waiter>(ex);
        ks.waiters.push_back(waiter);
      }
    }
    if (dial_now) {
      // A Unix socket usually connects at once: then the request has its
      // connection without waiting, and nothing is left to hand over.
      dialed_at_once = true;
      std::optional<Result<BackendSocket>> dialed = pool->dialer->DialAtOnce(pool->endpoint, ex);
      if (!dialed)
        continue;  // it must wait: queue as a waiter and dial
      if (!*dialed)
        co_return dialed->error();
      exch->conn = std::make_shared<Connection>(std::move(dialed->value()), ex, key, pool->family);
      co_return Result<void>();
    }
    if (conn) {
      if (same_shard) {
        asio::error_code ignored;
        conn->socket->cancel(ignored);  // stops the idle watch
      } else {
        bool moved = co_await MoveConnection(conn, owner, ex);
        if (!moved || !IsHealthy(*conn))
          continue;
      }
      exch->conn = std::move(conn);
      co_return Result<void>();
    }

    asio::co_spawn(ex, DialFor(pool, key, waiter), asio::detached);
    exch->waiter = waiter;
    tasks::TraceSpan span("waiting for a backend connection", exch.get());
    while (!waiter->delivered && !exch->cancelled) {
      co_await waiter->timer.async_wait(kAsTuple);
    }
    if (!waiter->delivered) {
      bool served;
      {
        std::lock_guard lock(pool->mu);
        served = waiter->served;
        if (!served) {
          waiter->gone = true;
          RemoveWaiter(*pool, key, waiter);
        }
      }
      // A connection already on its way is put into the pool.
      while (served && !waiter->delivered)
        co_await waiter->timer.async_wait(kAsTuple);
    }
    exch->waiter.reset();
    if (exch->cancelled) {
      if (waiter->conn)
        PutIdle(pool, std::move(waiter->conn));
      co_return CanceledError();
    }
    if (waiter->error)
      co_return *waiter->error;
    if (!waiter->conn)
      continue;  // a hand-over failed; look again
    exch->conn = std::move(waiter->conn);
    co_return Result<void>();
  }
}

// Reads the client's body, keeping exceptions of a body stream inside.
asio::awaitable<Result<std::size_t>> ReadClientBody(BodyReader* body, std::span<char> buf) {
  try {
    co_return co_await body->Read(buf);
  } catch (const std::system_error& e) {
    co_return Error(e.code().message());
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// Waits until the body tasks are done, or until `limit` (when set) passes.
// True when no task is left.
asio::awaitable<bool> WaitBodyTasks(Exchange& exch, std::optional<Clock::duration> limit) {
  if (exch.body_tasks == 0)
    co_return true;
  exch.event.expires_at(limit ? Clock::now() + *limit : Clock::time_point::max());
  while (exch.body_tasks > 0) {
    auto [ec] = co_await exch.event.async_wait(kAsTuple);
    if (!ec)
      break;  // out of time
  }
  exch.event.expires_at(Clock::time_point::max());
  co_return exch.body_tasks == 0;
}

asio::awaitable<void> StopBodyTasks(Exchange& exch) {
  exch.StopBodyTasksAsync();
  co_await WaitBodyTasks(exch, std::nullopt);
}

Error WriteBroke(const asio::error_code& ec) {
  std::string text(kWriteBrokeText);
  text += "write: ";
  text += ec.message();
  return Error(std::move(text));
}

// Reads ahead the first piece of an open-ended body.
asio::awaitable<void> RunProbe(std::shared_ptr<Exchange> exch, BodyReader* body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  exch->probe_buf.reset(new char[kBufferSize]);
  Result<std::size_t> r = co_await ReadClientBody(body, {exch->probe_buf.get(), kBufferSize});
  if (!r) {
    exch->probe_error = r.error();
  } else if (*r == 0) {
    exch->probe_eof = true;
  } else {
    exch->probe_n = *r;
  }
  exch->probe_running = false;
  --exch->body_tasks;
  exch->probe_timer.cancel();
  exch->Wake();
}

// Writes the request body: copied as it is read for a declared length, one
// chunk per read otherwise, then the last chunk with the trailer fields.
asio::awaitable<void> RunWriter(std::shared_ptr<Exchange> exch, std::shared_ptr<Connection> conn,
                                const OutboundRequest* req, BodyFraming framing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Error> error;
  std::int64_t written = 0;
  std::unique_ptr<char[]> buf(new char[kBodyCopySize]);
  std::string frame;

  while (exch->probe_running && !exch->stop_body)
    co_await exch->probe_timer.async_wait(kAsTuple);
  bool use_probe = true;
  for (;;) {
    if (exch->stop_body) {
      error = CanceledError();
      break;
    }
    std::span<const char> data;
    if (use_probe && (exch->probe_n > 0 || exch->probe_eof || exch->probe_error)) {
      use_probe = false;
      if (exch->probe_error) {
        error = *exch->probe_error;
        break;
      }
      if (exch->probe_eof)
        break;
      data = {exch->probe_buf.get(), exch->probe_n};
    } else {
      use_probe = false;
      Result<std::size_t> r = co_await ReadClientBody(req->body, {buf.get(), kBodyCopySize});
      if (exch->stop_body) {
        error = CanceledError();
        break;
      }
      if (!r) {
        error = r.error();
        break;
      }
      if (*r == 0)
        break;
      data = {buf.get(), *r};
    }
    if (framing == BodyFraming::kContentLength &&
        written + static_cast<std::int64_t>(data.size()) > req->content_length) {
      std::string text = "http: request body is longer than its declared length ";
      AppendDecimal(text, req->content_length);
      error = Error(std::move(text));
      break;
    }
    asio::error_code ec;
    if (framing == BodyFraming::kChunked) {
      frame.clear();
      AppendHexLower(frame, data.size());
      frame += "\r\n";
      std::array<asio::const_buffer, 3> parts = {
          asio::buffer(frame), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn->socket, parts, kAsTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          *conn->socket, asio::buffer(data.data(), data.size()), kAsTuple);
    }
    if (ec) {
      error = exch->cancelled ? CanceledError() : WriteBroke(ec);
      break;
    }
    written += static_cast<std::int64_t>(data.size());
  }
  if (!error && framing == BodyFraming::kContentLength && written != req->content_length) {
    std::string text = "http: request body length ";
    AppendDecimal(text, written);
    text += " does not match its declared length ";
    AppendDecimal(text, req->content_length);
    error = Error(std::move(text));
  }
  if (!error && framing == BodyFraming::kChunked) {
    frame.clear();
    AppendLastChunk(frame, req->trailer_values);
    auto [ec, n] = co_await asio::async_write(*conn->socket, asio::buffer(frame), kAsTuple);
    if (ec) {
      error = exch->cancelled ? CanceledError() : WriteBroke(ec);
    }
  }
  exch->writer_ok = !error;
  if (error) {
    exch->writer_error = std::move(error);
    // Wake the reader of the response head: the exchange has failed.
    if (!exch->head_done && exch->conn == conn && conn->socket) {
      asio::error_code ignored;
      conn->socket->cancel(ignored);
    }
  }
  --exch->body_tasks;
  exch->Wake();
}

}  // namespace

void Exchange::ReleaseConnection(bool reusable) {
  std::shared_ptr<Connection> c = std::move(conn);
  if (!c)
    return;
  if (reusable) {
    PutIdle(pool, std::move(c));
  } else {
    c->Close();
  }
}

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

// Reaches the private parts of a response.
struct Access {
  static std::shared_ptr<Exchange>& exchange(BackendResponse& r) { return r.exchange_; }
  static std::unique_ptr<BodyState>& body(BackendResponse& r) { return r.body_; }
};

}  // namespace transport_detail

using transport_detail::BodyState;
using transport_detail::Connection;
using transport_detail::Exchange;
using transport_detail::Pool;

namespace {

using transport_detail::kAsTuple;

// The two-way stream of a protocol switch.
class UpgradedStream : public ByteStream {
 public:
  explicit UpgradedStream(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~UpgradedStream() override { conn_->Close(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty())
      co_return std::size_t{0};
    std::string_view buffered = conn_->Buffered();
    if (!buffered.empty()) {
      std::size_t n = std::min(buf.size(), buffered.size());
      std::memcpy(buf.data(), buffered.data(), n);
      conn_->Consume(n);
      co_return n;
    }
    if (!conn_->socket || !conn_->socket->is_open())
      co_return Error("EOF");
    auto [ec, n] =
        co_await conn_->socket->async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
    if (n > 0)
      co_return n;
    if (ec == asio::error::eof || !ec)
      co_return Error("EOF");
    co_return Error("read: " + ec.message());
  }

  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    if (!conn_->socket || !conn_->socket->is_open())
      co_return Error("write: connection closed");
    auto [ec, n] = co_await asio::async_write(*conn_->socket,
                                              asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (ec)
      co_return Error("write: " + ec.message());
    co_return Result<void>();
  }

  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<Connection> conn_;
};

// Maps a failed read of the response to its error.
Error ReadFailure(const Exchange& exch, const asio::error_code& ec, bool mid_message) {
  if (exch.cancelled)
    return transport_detail::CanceledError();
  if (ec == asio::error::operation_aborted && exch.writer_error)
    return *exch.writer_error;
  if (!ec || ec == asio::error::eof)
    return Error(mid_message ? "unexpected EOF" : "EOF");
  return Error("read: " + ec.message());
}

}  // namespace

BackendResponse::BackendResponse() = default;

BackendResponse::~BackendResponse() {
  if (!exchange_)
    return;
  // An unusually large head goes back to the system, not only to the
  // allocator's free lists.
  std::size_t held = header.capacity_bytes() + trailer.capacity_bytes();
  if (held > transport_detail::kLargeHeadBytes)
    NoteLargeFree(exchange_->executor, held);
  if (closed_)
    return;
  // Not closed: drop the connection and stop the body tasks without waiting.
  exchange_->ReleaseConnection(false);
  exchange_->StopBodyTasksAsync();
}

bool BackendResponse::has_upgraded_stream() const {
  return body_ && body_->upgrade && exchange_ && exchange_->conn != nullptr;
}

std::unique_ptr<ByteStream> BackendResponse::TakeUpgradedStream() {
  if (!has_upgraded_stream())
    return nullptr;
  return std::make_unique<UpgradedStream>(std::move(exchange_->conn));
}

asio::awaitable<void> BackendResponse::Close() {
  if (closed_ || !exchange_)
    co_return;
  closed_ = true;
  if (!body_->ended)
    exchange_->ReleaseConnection(false);
  co_await transport_detail::StopBodyTasks(*exchange_);
}

namespace {

// The end of a response body: the connection is reused when the response
// allows it and the request was written completely (waiting briefly for the
// task writing the request body).
asio::awaitable<void> EndOfBody(Exchange& exch, BodyState& b) {
  b.ended = true;
  if (!exch.conn)
    co_return;
  bool reusable = !b.close_after && !exch.request_close && exch.status >= 200 && !exch.conn->eof;
  if (reusable && exch.writer_started) {
    bool written = co_await transport_detail::WaitBodyTasks(exch, transport_detail::kWriterWait);
    reusable = written && exch.writer_ok;
  }
  exch.ReleaseConnection(reusable);
  if (!reusable)
    exch.StopBodyTasksAsync();
}

// Reads body bytes as framed on the wire, without content decoding.
asio::awaitable<Result<std::size_t>> ReadRaw(Exchange& exch, BodyState& b, HeaderMap& trailer,
                                             std::span<char> buf) {
  using Kind = ResponseFraming::Kind;
  if (b.ended)
    co_return std::size_t{0};
  if (b.failure)
    co_return *b.failure;
  if (exch.cancelled)
    co_return transport_detail::CanceledError();
  Connection* c = exch.conn.get();
  if (c == nullptr)
    co_return Error("http: read on closed response body");
  auto fail = [&](Error e) -> Result<std::size_t> {
    b.failure = e;
    return e;
  };
  auto read_into = [&](char* dst, std::size_t n) {
    return AsyncReadDraining(*c->socket, asio::buffer(dst, n), kAsTuple);
  };

  switch (b.kind) {
    case Kind::kNone:
      co_await EndOfBody(exch, b);
      co_return std::size_t{0};
    case Kind::kLength:
    case Kind::kUntilClose: {
      bool bounded = b.kind == Kind::kLength;
      if (bounded && b.remaining == 0) {
        co_await EndOfBody(exch, b);
        co_return std::size_t{0};
      }
      std::size_t want = buf.size();
      if (bounded)
        want = static_cast<std::size_t>(std::min<std::int64_t>(b.remaining, want));
      std::size_t n = 0;
      std::string_view buffered = c->Buffered();
      if (!buffered.empty()) {
        n = std::min(want, buffered.size());
        std::memcpy(buf.data(), buffered.data(), n);
        c->Consume(n);
      } else {
        auto [ec, got] = co_await read_into(buf.data(), want);
        if (got == 0) {
          if (!bounded && (ec == asio::error::eof) && !exch.cancelled) {
            c->eof = true;
            co_await EndOfBody(exch, b);
            co_return std::size_t{0};
          }
          co_return fail(ReadFailure(exch, ec, true));
        }
        n = got;
      }
      if (bounded)
        b.remaining -= static_cast<std::int64_t>(n);
      co_return n;
    }
    case Kind::kChunked:
      for (;;) {
        if (std::uint64_t pending = b.chunked.data_pending(); pending > 0) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pending, buf.size()));
          std::string_view buffered = c->Buffered();
          std::size_t n;
          if (!buffered.empty()) {
            n = std::min(want, buffered.size());
            std::memcpy(buf.data(), buffered.data(), n);
            c->Consume(n);
          } else {
            auto [ec, got] = co_await read_into(buf.data(), want);
            if (got == 0)
              co_return fail(ReadFailure(exch, ec, true));
            n = got;
          }
          b.chunked.ConsumeData(n);
          co_return n;
        }
        Result<ChunkedDecoder::Progress> p = b.chunked.Advance(c->Buffered(), &trailer);
        if (!p)
          co_return fail(p.error());
        c->Consume(p->consumed);
        if (b.chunked.done()) {
          co_await EndOfBody(exch, b);
          co_return std::size_t{0};
        }
        if (b.chunked.data_pending() > 0)
          continue;
        if (!c->MakeRoom(kMaxResponseHeadBytes))
          co_return fail(Error("malformed chunked encoding"));
        auto [ec, got] = co_await read_into(c->rbuf.get() + c->rend, c->rcap - c->rend);
        if (got == 0)
          co_return fail(ReadFailure(exch, ec, true));
        c->rend += got;
      }
  }
  co_return std::size_t{0};
}

}  // namespace

asio::awaitable<Result<std::size_t>> BackendResponse::Read(std::span<char> buf) {
  if (!body_ || body_->delivered_end)
    co_return std::size_t{0};
  if (closed_)
    co_return Error("http: read on closed response body");
  if (buf.empty())
    co_return std::size_t{0};
  BodyState& b = *body_;
  if (b.failure)
    co_return *b.failure;
  if (!b.gunzip) {
    Result<std::size_t> n = co_await ReadRaw(*exchange_, b, trailer, buf);
    if (n && *n == 0)
      b.delivered_end = true;
    co_return n;
  }

  for (;;) {
    Result<std::size_t> decoded = b.gunzip->Decode(buf);
    if (!decoded) {
      b.failure = decoded.error();
      co_return *b.failure;
    }
    if (*decoded > 0)
      co_return decoded;
    if (b.raw_eof) {
      if (Result<void> end = b.gunzip->Finish(); !end) {
        b.failure = end.error();
        co_return *b.failure;
      }
      b.delivered_end = true;
      co_return std::size_t{0};
    }
    Result<std::size_t> n = co_await ReadRaw(*exchange_, b, trailer, b.gunzip->InputSpace());
    if (!n)
      co_return n.error();
    if (*n == 0) {
      b.raw_eof = true;
    } else {
      b.gunzip->Filled(*n);
    }
  }
}

BackendTransport::BackendTransport(std::shared_ptr<const BackendDialer> dialer,
                                   BackendEndpoint endpoint)
    : pool_(std::make_shared<Pool>(std::move(dialer), std::move(endpoint))) {}

BackendTransport::~BackendTransport() = default;

const BackendEndpoint& BackendTransport::endpoint() const {
  return pool_->endpoint;
}

std::size_t BackendTransport::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [key, ks] : pool_->keys)
    n += ks.idle.size();
  return n;
}

namespace {

bool IsReplayable(const OutboundRequest& req) {
  if (req.method.empty() || req.method == "GET" || req.method == "HEAD" ||
      req.method == "OPTIONS" || req.method == "TRACE") {
    return true;
  }
  return req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

struct Attempt {
  std::unique_ptr<BackendResponse> response;
  std::optional<Error> error;
  bool nothing_written = false;
  bool before_response = true;  // no byte of a response had arrived
  bool read_failure = false;    // end of stream or a read error
};

// Sends what the socket takes of `bytes` now, without waiting.
std::size_t SendNow(Connection& c, std::string_view bytes, asio::error_code& ec) {
  for (;;) {
    ssize_t n = ::send(c.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

// One exchange on exch.conn: write the request, read the response head.
asio::awaitable<Attempt> RoundTrip(const std::shared_ptr<Exchange>& exch, OutboundRequest& req,
                                   const std::string& head, BodyFraming framing, bool add_gzip) {
  Attempt at;
  Exchange& x = *exch;
  std::shared_ptr<Connection> conn = x.conn;
  Connection& c = *conn;
  auto fail = [&](Error e) {
    at.error = std::move(e);
    x.ReleaseConnection(false);
  };

  // The head usually fits the socket at once: sent without an operation
  // object and a trip through the event loop.
  asio::error_code wec;
  std::size_t sent = SendNow(c, head, wec);
  if (!wec && sent < head.size()) {
    auto [ec, n] = co_await asio::async_write(
        *c.socket, asio::buffer(head.data() + sent, head.size() - sent), kAsTuple);
    wec = ec;
    sent += n;
  }
  if (wec) {
    at.nothing_written = sent == 0;
    fail(x.cancelled ? transport_detail::CanceledError() : transport_detail::WriteBroke(wec));
    co_return at;
  }
  bool has_body = framing == BodyFraming::kContentLength || framing == BodyFraming::kChunked;
  if (has_body) {
    ++x.body_tasks;
    x.writer_started = true;
    asio::co_spawn(x.executor, transport_detail::RunWriter(exch, conn, &req, framing),
                   asio::bind_cancellation_slot(x.writer_stop.slot(), asio::detached));
  }

  auto response = std::make_unique<BackendResponse>();
  ResponseHead head_fields;
  int informational = 0;
  std::size_t scan = 0;
  for (;;) {
    if (x.cancelled) {
      fail(transport_detail::CanceledError());
      co_return at;
    }
    std::string_view data = c.Buffered();
    std::size_t len = data.empty() ? 0 : FindResponseHeadEnd(data, scan);
    if (len == 0) {
      if (x.writer_error) {
        fail(*x.writer_error);
        co_return at;
      }
      if (data.size() > kMaxResponseHeadBytes || !c.MakeRoom(kMaxResponseHeadBytes + 1)) {
        fail(Error(std::string(transport_detail::kHeadTooLargeText)));
        co_return at;
      }
      auto [ec, n] = co_await AsyncReadDraining(
          *c.socket, asio::buffer(c.rbuf.get() + c.rend, c.rcap - c.rend), kAsTuple);
      if (n > 0) {
        c.rend += n;
        at.before_response = false;
        continue;
      }
      at.read_failure = !x.cancelled && ec != asio::error::operation_aborted;
      fail(ReadFailure(x, ec, !at.before_response));
      co_return at;
    }
    if (len > kMaxResponseHeadBytes) {
      fail(Error(std::string(transport_detail::kHeadTooLargeText)));
      co_return at;
    }
    Result<void> parsed = ParseResponseHead(data.substr(0, len), head_fields);
    c.Consume(len);
    scan = 0;
    if (!parsed) {
      fail(parsed.error());
      co_return at;
    }
    if (head_fields.status >= 100 && head_fields.status <= 199 && head_fields.status != 101) {
      if (++informational > transport_detail::kMaxInformational) {
        fail(Error(std::string(transport_detail::kTooManyInformationalText)));
        co_return at;
      }
      if (req.on_informational != nullptr) {
        Result<void> r =
            co_await req.on_informational->OnInformational(head_fields.status, head_fields.header);
        if (x.cancelled) {
          fail(transport_detail::CanceledError());
          co_return at;
        }
        if (!r) {
          fail(r.error());
          co_return at;
        }
      }
      continue;
    }
    break;
  }
  c.ShrinkBuffer();

  bool head_request = req.method == "HEAD";
  Result<ResponseFraming> framing_r = PrepareResponseFraming(head_fields, head_request);
  if (!framing_r) {
    fail(framing_r.error());
    co_return at;
  }
  ResponseFraming& rf = *framing_r;
  x.head_done = true;
  x.status = head_fields.status;

  BackendResponse& r = *response;
  r.proto_major = head_fields.proto_major;
  r.proto_minor = head_fields.proto_minor;
  r.status = head_fields.status;
  r.status_text = std::move(head_fields.status_text);
  r.header = std::move(head_fields.header);
  r.content_length = rf.declared_length;
  r.trailer_names = std::move(rf.trailer_names);
  transport_detail::Access::exchange(r) = exch;
  transport_detail::Access::body(r) = std::make_unique<BodyState>();
  BodyState& b = *transport_detail::Access::body(r);
  b.kind = rf.kind;
  b.remaining = rf.length;
  b.close_after = rf.close;
  b.upgrade = rf.upgrade;

  bool has_response_body = rf.kind != ResponseFraming::Kind::kNone &&
                           !(rf.kind == ResponseFraming::Kind::kLength && rf.length == 0);
  if (add_gzip && has_response_body && EqualFoldAscii(r.header.Get("Content-Encoding"), "gzip")) {
    r.header.Del("Content-Encoding");
    r.header.Del("Content-Length");
    r.content_length.reset();
    r.uncompressed = true;
    b.gunzip = std::make_unique<GzipDecoder>();
    if (Result<void> ready = b.gunzip->Init(); !ready) {
      fail(ready.error());
      co_return at;
    }
  }

  if (rf.upgrade) {
    // The connection leaves the transport; the body task, if any, stops.
    co_await transport_detail::StopBodyTasks(x);
  } else if (rf.kind == ResponseFraming::Kind::kNone) {
    // No body: the response has ended already.
    co_await EndOfBody(x, b);
  }
  at.response = std::move(response);
  co_return at;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<BackendResponse>>> BackendTransport::Send(
    OutboundRequest& req) {
  if (req.url_host.empty())
    co_return Error("http: no Host in request URL");
  if (req.context != nullptr && req.context->cancelled()) {
    co_return transport_detail::CanceledError();
  }
  auto ex = co_await asio::this_coro::executor;
  std::string host_storage;
  Result<std::string_view> host_value =
      OutgoingHostValue(req.host.empty() ? req.url_host : req.host, host_storage);
  if (!host_value)
    co_return host_value.error();
  PoolKey key = MakePoolKey(req.url_host, req.header);
  bool add_gzip = WantsTransportGzip(req);
  BodyFraming framing = ChooseBodyFraming(req);

  auto exch = std::make_shared<Exchange>(pool_, ex);
  exch->request_close = req.close || HasToken(req.header.Get("Connection"), "close");
  if (req.context != nullptr)
    req.context->OnCancel(exch->cancel_hook, &transport_detail::Exchange::CancelThunk, exch.get());

  // An open-ended body of a method that rarely has one: a body that ends at
  // once counts as none.
  if (framing == BodyFraming::kChunked && ProbesOpenEndedBody(req.method)) {
    exch->probe_running = true;
    ++exch->body_tasks;
    asio::co_spawn(ex, transport_detail::RunProbe(exch, req.body),
                   asio::bind_cancellation_slot(exch->probe_stop.slot(), asio::detached));
    if (exch->probe_running) {
      exch->event.expires_after(transport_detail::kProbeWait);
      while (exch->probe_running && !exch->cancelled) {
        auto [ec] = co_await exch->event.async_wait(kAsTuple);
        if (!ec)
          break;
      }
      exch->event.expires_at(transport_detail::Clock::time_point::max());
    }
    if (!exch->probe_running && exch->probe_eof)
      framing = BodyFraming::kNone;
  }
  bool has_body = framing == BodyFraming::kContentLength || framing == BodyFraming::kChunked;

  std::string head;
  head.reserve(512);
  if (Result<void> r = AppendRequestHead(head, req, *host_value, framing, add_gzip); !r) {
    co_await transport_detail::StopBodyTasks(*exch);
    co_return r.error();
  }

  for (;;) {
    Result<void> got = co_await transport_detail::Acquire(exch, key);
    if (!got) {
      co_await transport_detail::StopBodyTasks(*exch);
      co_return got.error();
    }
    bool reused = exch->conn->reused;
    Attempt at = co_await RoundTrip(exch, req, head, framing, add_gzip);
    if (at.response)
      co_return std::move(at.response);
    if (exch->cancelled) {
      co_await transport_detail::StopBodyTasks(*exch);
      co_return transport_detail::CanceledError();
    }
    bool again =
        reused && !has_body &&
        (at.nothing_written || (IsReplayable(req) && at.before_response && at.read_failure));
    if (again)
      continue;
    co_await transport_detail::StopBodyTasks(*exch);
    co_return *at.error;
  }
}

}  // namespace ostrel
