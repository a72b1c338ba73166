#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>

#include "base/log.h"
#include "base/quote.h"
#include "base/task_trace.h"
#include "proxy/transport_parts.h"

namespace ostrel {
namespace transport_detail {
namespace {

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
    w->event.Set();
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
    w->event.Set();
  });
}

// Closes an idle connection that the budget gave up, unless it has left the
// idle list since (taken by a request, or closed by its watch). The socket
// is closed on its own shard; that ends its idle watch.
void CloseEvicted(const IdleConnectionBudget::Victim& v) {
  asio::any_io_executor owner;
  {
    std::lock_guard lock(v.pool->mu);
    if (v.conn->idle_gen != v.idle_gen)
      return;
    ++v.conn->idle_gen;
    auto it = v.pool->keys.find(v.conn->key);
    if (it == v.pool->keys.end())
      return;
    std::vector<IdleEntry>& idle = it->second.idle;
    auto entry = std::find_if(idle.begin(), idle.end(),
                              [&](const IdleEntry& e) { return e.conn == v.conn; });
    if (entry == idle.end())
      return;
    owner = entry->executor;
    idle.erase(entry);
    v.pool->EraseIfEmpty(v.conn->key);
  }
  asio::post(owner, [conn = v.conn] { conn->Close(); });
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
      pool->budget->Add(*pool, *conn, gen);
      idle = true;
    }
    pool->EraseIfEmpty(conn->key);
  }
  if (w) {
    HandOver(std::move(conn), std::move(w));
  } else if (idle) {
    StartIdleWatch(pool, conn, gen);
    while (std::optional<IdleConnectionBudget::Victim> v = pool->budget->TakeOldestOverLimit())
      CloseEvicted(*v);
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
    pool->budget->Remove(*conn);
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
    conn = std::make_shared<Connection>(std::move(*socket), ex, key);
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
    w->event.Set();
  } else if (conn) {
    PutIdle(pool, std::move(conn));
  }
}

}  // namespace

// Gets a connection for `key` into exch->conn: an idle one, or whichever
// comes first of a returned one and a new dial.
asio::awaitable<Result<void>> Acquire(Exchange& exch, const PoolKey& key) {
  const std::shared_ptr<Pool>& pool = exch.pool;
  const asio::any_io_executor& ex = exch.executor;
  asio::execution_context* here = ContextOf(ex);
  bool dialed_at_once = false;
  for (;;) {
    if (exch.cancelled)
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
        pool->budget->Remove(*conn);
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
      exch.conn = std::make_shared<Connection>(std::move(dialed->value()), ex, key);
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
      exch.conn = std::move(conn);
      co_return Result<void>();
    }

    asio::co_spawn(ex, DialFor(pool, key, waiter), LogEscapedFailure{"http: backend dial task"});
    exch.waiter = waiter;
    tasks::TraceSpan span("waiting for a backend connection", &exch);
    while (!waiter->delivered && !exch.cancelled) {
      co_await waiter->event.Wait();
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
        co_await waiter->event.Wait();
    }
    exch.waiter.reset();
    if (exch.cancelled) {
      if (waiter->conn)
        PutIdle(pool, std::move(waiter->conn));
      co_return CanceledError();
    }
    if (waiter->error)
      co_return *waiter->error;
    if (!waiter->conn)
      continue;  // a hand-over failed; look again
    exch.conn = std::move(waiter->conn);
    co_return Result<void>();
  }
}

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

}  // namespace transport_detail

namespace {

// A quarter of the open-file limit (see ForProcess).
std::size_t QuarterOfOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 256;
  const rlim_t files = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<std::size_t>(files / 4);
}

}  // namespace

const std::shared_ptr<IdleConnectionBudget>& IdleConnectionBudget::ForProcess() {
  static const auto budget = std::make_shared<IdleConnectionBudget>(QuarterOfOpenFileLimit());
  return budget;
}

std::size_t IdleConnectionBudget::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void IdleConnectionBudget::Add(transport_detail::Pool& pool, transport_detail::Connection& conn,
                               std::uint64_t gen) {
  std::lock_guard lock(mu_);
  conn.budget_link = {newest_, nullptr, &pool, gen, true};
  if (newest_ != nullptr)
    newest_->budget_link.newer = &conn;
  else
    oldest_ = &conn;
  newest_ = &conn;
  ++count_;
}

void IdleConnectionBudget::Remove(transport_detail::Connection& conn) {
  std::lock_guard lock(mu_);
  if (conn.budget_link.linked)
    Unlink(conn);
}

void IdleConnectionBudget::Unlink(transport_detail::Connection& conn) {
  transport_detail::Connection::BudgetLink& link = conn.budget_link;
  (link.older != nullptr ? link.older->budget_link.newer : oldest_) = link.newer;
  (link.newer != nullptr ? link.newer->budget_link.older : newest_) = link.older;
  link.older = link.newer = nullptr;
  link.linked = false;
  --count_;
}

std::optional<IdleConnectionBudget::Victim> IdleConnectionBudget::TakeOldestOverLimit() {
  std::lock_guard lock(mu_);
  while (count_ > limit_) {
    transport_detail::Connection& conn = *oldest_;
    transport_detail::Pool* pool = conn.budget_link.pool;
    const std::uint64_t gen = conn.budget_link.idle_gen;
    Unlink(conn);
    // A linked connection is in its pool's idle list, so both exist; a
    // pool being destroyed closes its idle connections itself.
    if (std::shared_ptr<transport_detail::Pool> owner = pool->weak_from_this().lock())
      return Victim{std::move(owner), conn.shared_from_this(), gen};
  }
  return std::nullopt;
}

}  // namespace ostrel
