// Backend connections: the idle slots of each key, the requests waiting for
// a connection, the idle budget's lists, and moves between shards. The
// rules and their threading are described in backend_transport.h.
#include <sys/resource.h>

#include <algorithm>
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

// The budget lists; called with the list's mutex held.
void Link(BudgetShard& list, Connection& conn) {
  conn.budget_shard = &list;
  conn.older = list.newest;
  conn.newer = nullptr;
  (list.newest != nullptr ? list.newest->newer : list.oldest) = &conn;
  list.newest = &conn;
  conn.linked = true;
  conn.idle_since = Clock::now();
  list.count.fetch_add(1);
}

void Unlink(BudgetShard& list, Connection& conn) {
  if (!conn.linked)
    return;
  (conn.older != nullptr ? conn.older->newer : list.oldest) = conn.newer;
  (conn.newer != nullptr ? conn.newer->older : list.newest) = conn.older;
  conn.older = conn.newer = nullptr;
  conn.linked = false;
  list.count.fetch_sub(1);
}

// Takes `conn` out of whichever slot of its key holds it.
bool ClaimSlot(KeyShared& key, Connection* conn) {
  for (KeyShared::Slot& slot : key.slots) {
    Connection* expected = conn;
    if (slot.conn.compare_exchange_strong(expected, nullptr))
      return true;
  }
  return false;
}

// After a successful claim: the reference the slot stood for, and a new
// idle spell for the connection's watch to tell apart.
std::shared_ptr<Connection> TakeClaimed(Connection& conn) {
  conn.idle_gen.fetch_add(1, std::memory_order_relaxed);
  return std::move(conn.self_while_idle);
}

// Claims the connection `conn` from slot `i` of `key`, unlinking it from
// the budget list it is on; `list` is where the slot said it was returned.
// Null when another request took it first.
std::shared_ptr<Connection> ClaimIdle(KeyShared& key, std::size_t i, Connection* conn,
                                      BudgetShard* list) {
  bool claimed;
  bool unlinked = false;
  {
    std::lock_guard lock(list->mu);
    Connection* expected = conn;
    claimed = key.slots[i].conn.compare_exchange_strong(expected, nullptr);
    if (claimed && conn->budget_shard == list) {
      Unlink(*list, *conn);
      unlinked = true;
    }
  }
  if (!claimed)
    return nullptr;
  if (!unlinked) {
    // The slot was emptied and filled again by a connection of another
    // shard after this request read it.
    std::lock_guard lock(conn->budget_shard->mu);
    Unlink(*conn->budget_shard, *conn);
  }
  return TakeClaimed(*conn);
}

// Takes an idle connection of `key`: the most recently returned of this
// shard, else (unless `own_only`) the most recently returned of another.
// Null when none is idle.
std::shared_ptr<Connection> TakeIdle(KeyShared& key, PoolShard& here, bool own_only = false) {
  for (;;) {
    std::size_t pick = kMaxIdlePerKey;
    Connection* pick_conn = nullptr;
    BudgetShard* pick_list = nullptr;
    bool pick_own = false;
    std::uint64_t pick_stamp = 0;
    for (std::size_t i = 0; i < kMaxIdlePerKey; ++i) {
      KeyShared::Slot& slot = key.slots[i];
      Connection* c = slot.conn.load();
      if (!IsConnection(c))
        continue;
      BudgetShard* list = slot.shard.load(std::memory_order_relaxed);
      std::uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
      bool own = list == &here.budget;
      if (own_only && !own)
        continue;
      if (pick_conn == nullptr || (own && !pick_own) || (own == pick_own && stamp > pick_stamp)) {
        pick = i;
        pick_conn = c;
        pick_list = list;
        pick_own = own;
        pick_stamp = stamp;
      }
    }
    if (pick_conn == nullptr)
      return nullptr;
    if (std::shared_ptr<Connection> c = ClaimIdle(key, pick, pick_conn, pick_list))
      return c;
  }
}

// Puts `conn` into a free slot of its key and its shard's budget list. The
// slot index, or kMaxIdlePerKey when both slots are in use.
std::size_t Publish(KeyShared& key, Connection& conn, std::uint64_t& gen) {
  BudgetShard& list = conn.home->budget;
  std::lock_guard lock(list.mu);
  for (std::size_t i = 0; i < kMaxIdlePerKey; ++i) {
    KeyShared::Slot& slot = key.slots[i];
    Connection* expected = nullptr;
    if (!slot.conn.compare_exchange_strong(expected, kReserved))
      continue;
    conn.self_while_idle = conn.shared_from_this();
    gen = conn.idle_gen.fetch_add(1, std::memory_order_relaxed) + 1;
    Link(list, conn);
    slot.stamp.store(key.returns.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
    slot.shard.store(&list, std::memory_order_relaxed);
    slot.conn.store(&conn);
    return i;
  }
  return kMaxIdlePerKey;
}

void StartIdleWatch(const std::shared_ptr<Connection>& conn, std::uint64_t gen);

// Hands a returned or dialled connection (or the dial's error) to a waiter
// that was marked served, on the waiter's executor. A waiter that went on
// without it sends the connection to the pool.
void Deliver(Pool& pool, Waiter& w, std::shared_ptr<Connection> conn, std::optional<Error> error) {
  w.delivered = true;
  if (w.unwanted) {
    if (conn)
      PutIdle(pool, conn);
    return;
  }
  w.conn = std::move(conn);
  w.error = std::move(error);
  w.event.Set();
}

// Hands a connection of this shard to a served waiter, on the waiter's shard.
void HandOver(Pool& pool, std::shared_ptr<Connection> conn, std::shared_ptr<Waiter> w) {
  if (w->context == ContextOf(conn->executor)) {
    Deliver(pool, *w, std::move(conn), std::nullopt);
    return;
  }
  asio::error_code ec;
  int descriptor = conn->socket->release(ec);
  conn->socket.reset();
  if (ec)
    descriptor = -1;
  asio::any_io_executor target = w->executor;
  asio::post(target, [pool = pool.shared_from_this(), w = std::move(w), conn = std::move(conn),
                      descriptor]() mutable {
    if (descriptor < 0 || !conn->Attach(w->shard, w->executor, descriptor))
      conn.reset();  // without a connection the waiter looks again
    Deliver(*pool, *w, std::move(conn), std::nullopt);
  });
}

// Serves the oldest waiter of the connection's key with it, if one waits.
bool ServeOldestWaiter(Pool& pool, const std::shared_ptr<Connection>& conn) {
  KeyShared& key = *conn->key;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(pool.mu);
    while (!key.waiters.empty()) {
      std::shared_ptr<Waiter> candidate = std::move(key.waiters.front());
      key.waiters.pop_front();
      if (!candidate->served && !candidate->gone) {
        candidate->served = true;
        key.waiting.fetch_sub(1);
        w = std::move(candidate);
        break;
      }
    }
  }
  if (!w)
    return false;
  HandOver(pool, conn, std::move(w));
  return true;
}

// Closes a connection the budget gave up, on the shard its socket is bound
// to; that ends its idle watch.
void CloseOnItsShard(std::shared_ptr<Connection> conn, asio::execution_context* here) {
  if (ContextOf(conn->executor) == here) {
    conn->Close();
    return;
  }
  asio::any_io_executor owner = conn->executor;
  asio::post(owner, [conn = std::move(conn)] { conn->Close(); });
}

// While the budget holds more idle connections than its limit: gives up
// the one idle longest, over every shard's list.
void GiveUpOverLimit(IdleConnectionBudget& budget, asio::execution_context* here) {
  std::atomic<std::size_t>& count = Access::budget_count(budget);
  while (count.load() > Access::budget_limit(budget)) {
    BudgetShard* oldest_list = nullptr;
    Clock::time_point oldest;
    for (BudgetShard* list = Access::budget_shards(budget); list != nullptr; list = list->next) {
      std::lock_guard lock(list->mu);
      if (list->oldest != nullptr &&
          (oldest_list == nullptr || list->oldest->idle_since < oldest)) {
        oldest_list = list;
        oldest = list->oldest->idle_since;
      }
    }
    if (oldest_list == nullptr)
      return;
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(oldest_list->mu);
      Connection* c = oldest_list->oldest;
      if (c == nullptr)
        continue;
      // Unlinked, it no longer counts; when a request claimed it meanwhile
      // (out of a slot filled anew, under another list's mutex), that take
      // is what brought the count down.
      Unlink(*oldest_list, *c);
      if (ClaimSlot(*c->key, c))
        victim = TakeClaimed(*c);
    }
    if (victim)
      CloseOnItsShard(std::move(victim), here);
  }
}

// An idle connection became readable: the backend closed it or sent bytes
// nobody asked for (they are still in the socket: the watch only peeks).
// Either way it leaves the pool and is closed.
void OnIdleEvent(const std::shared_ptr<Connection>& conn, std::uint64_t gen,
                 const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted)
    return;
  if (conn->idle_gen.load(std::memory_order_relaxed) != gen)
    return;  // taken in the meantime
  std::shared_ptr<Pool> pool = conn->key->pool.lock();
  if (!pool)
    return;
  BudgetShard& list = *conn->budget_shard;
  bool claimed;
  {
    std::lock_guard lock(list.mu);
    claimed = ClaimSlot(*conn->key, conn.get());
    if (claimed)
      Unlink(list, *conn);
  }
  if (!claimed)
    return;  // a request took it a moment ago, and will see what happened
  TakeClaimed(*conn);
  ssize_t n;
  do {
    n = ::recv(conn->fd(), conn->rbuf.get() + conn->rend, conn->rcap - conn->rend, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    PutIdle(*pool, conn);  // nothing there after all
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
void StartIdleWatch(const std::shared_ptr<Connection>& conn, std::uint64_t gen) {
  AsyncReadDraining(
      *conn->socket, asio::buffer(&conn->peek_byte, 1),
      [conn, gen](const asio::error_code& ec, std::size_t) { OnIdleEvent(conn, gen, ec); },
      MSG_PEEK);
}

// On the connection's own shard: ends its idle watch. Stopped in place,
// the watch's completion (which does nothing then) needs no turn of the
// event loop before the request goes out.
void StopIdleWatch(Connection& conn) {
  if (!CancelReadsAtOnce(*conn.socket)) {
    asio::error_code ignored;
    conn.socket->cancel(ignored);
  }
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
asio::awaitable<bool> MoveConnection(const std::shared_ptr<Connection>& conn, PoolShard& here,
                                     const asio::any_io_executor& ex) {
  // Named, so that no temporary with a destructor sits in the co_await
  // expression.
  asio::awaitable<int> release = ReleaseOnOwner(conn);
  asio::any_io_executor owner = conn->executor;
  int descriptor = co_await asio::co_spawn(owner, std::move(release), asio::use_awaitable);
  if (descriptor < 0)
    co_return false;
  co_return conn->Attach(here, ex, descriptor);
}

// Takes a waiter out of its key's queue and count. Under the pool mutex.
void Dequeue(KeyShared& key, Waiter& w) {
  key.waiting.fetch_sub(1);
  auto& q = key.waiters;
  q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& p) { return p.get() == &w; }),
          q.end());
}

// A waiting request gives up waiting: false when it was served already, so
// that what is on its way must go to the pool. Under the pool mutex.
bool Withdraw(KeyShared& key, Waiter& w) {
  if (w.served)
    return false;
  w.gone = true;
  Dequeue(key, w);
  return true;
}

// Dials a new connection for a waiting request. Not tied to the request's
// cancellation: a connection the request no longer wants goes to the pool.
asio::awaitable<void> DialFor(std::shared_ptr<Pool> pool, std::shared_ptr<KeyShared> key,
                              std::shared_ptr<Waiter> w) {
  auto ex = co_await asio::this_coro::executor;
  tasks::TaskScope task(tasks::TaskKind::kDial);
  Result<BackendSocket> socket = Error("");
  {
    auto wait = task.Wait("dialing the backend");
    socket = co_await pool->dialer->Dial(pool->endpoint);
  }
  std::shared_ptr<Connection> conn;
  if (socket)
    conn = std::make_shared<Connection>(std::move(*socket), ex, key, &w->shard);
  bool deliver = false;
  {
    std::lock_guard lock(pool->mu);
    if (!w->served && !w->gone) {
      w->served = true;
      Dequeue(*key, *w);
      deliver = true;
    }
  }
  if (deliver) {
    std::optional<Error> error;
    if (!socket)
      error = socket.error();
    Deliver(*pool, *w, std::move(conn), std::move(error));
  } else if (conn) {
    PutIdle(*pool, conn);
  }
}

}  // namespace

// Returns a connection after an exchange: to the oldest waiter of its key,
// else to an idle slot unless both are in use. Runs on the connection's
// shard.
void PutIdle(Pool& pool, const std::shared_ptr<Connection>& conn) {
  if (!DropIfUnsolicited(*conn))
    return;
  conn->ShrinkBuffer();
  conn->reused = true;
  KeyShared& key = *conn->key;
  for (;;) {
    if (key.waiting.load() > 0 && ServeOldestWaiter(pool, conn))
      return;
    std::uint64_t gen = 0;
    std::size_t slot = Publish(key, *conn, gen);
    if (slot == kMaxIdlePerKey) {
      conn->Close();
      return;
    }
    // A request that began to wait while the slot was filled looks at the
    // slots once more after counting itself; one that counted itself
    // before is seen here, and gets this connection first.
    if (key.waiting.load() > 0) {
      if (ClaimIdle(key, slot, conn.get(), &conn->home->budget))
        continue;
      return;  // another request took it
    }
    StartIdleWatch(conn, gen);
    GiveUpOverLimit(*pool.budget, conn->home->context);
    return;
  }
}

bool TakeIdleOfThisShard(Exchange& exch) {
  std::shared_ptr<Connection> conn = TakeIdle(*exch.key, *exch.shard, true);
  if (!conn)
    return false;
  StopIdleWatch(*conn);
  exch.conn = std::move(conn);
  return true;
}

// Gets a connection for the exchange's key into exch.conn: an idle one, one
// dialled at once, or whichever comes first of a returned one and a new dial.
asio::awaitable<Result<void>> Acquire(Exchange& exch) {
  Pool& pool = *exch.pool;
  KeyShared& key = *exch.key;
  PoolShard& here = *exch.shard;
  const asio::any_io_executor& ex = exch.executor;
  bool dialed_at_once = false;
  for (;;) {
    if (exch.cancelled)
      co_return CanceledError();
    std::shared_ptr<Connection> conn = TakeIdle(key, here);
    if (!conn && !dialed_at_once) {
      // A Unix socket usually connects at once: then the request has its
      // connection without waiting, and nothing is left to hand over.
      dialed_at_once = true;
      std::optional<Result<BackendSocket>> dialed = pool.dialer->DialAtOnce(pool.endpoint, ex);
      if (dialed) {
        if (!*dialed)
          co_return dialed->error();
        exch.conn = std::make_shared<Connection>(std::move(dialed->value()), ex, exch.key, &here);
        co_return Result<void>();
      }
    }
    std::shared_ptr<Waiter> waiter;
    if (!conn) {
      waiter = std::make_shared<Waiter>(ex, here);
      {
        std::lock_guard lock(pool.mu);
        key.waiters.push_back(waiter);
        key.waiting.fetch_add(1);
      }
      // A connection returned before this request counted itself was not
      // handed to it: look once more.
      conn = TakeIdle(key, here);
      if (conn) {
        std::lock_guard lock(pool.mu);
        if (!Withdraw(key, *waiter))
          waiter->unwanted = true;
      }
    }
    if (conn) {
      if (ContextOf(conn->executor) == here.context) {
        StopIdleWatch(*conn);
      } else {
        bool moved = co_await MoveConnection(conn, here, ex);
        if (!moved || !IsHealthy(*conn))
          continue;
      }
      exch.conn = std::move(conn);
      co_return Result<void>();
    }

    asio::co_spawn(ex, DialFor(exch.pool, exch.key, waiter),
                   LogEscapedFailure{"http: backend dial task"});
    exch.waiter = waiter;
    tasks::TraceSpan span("waiting for a backend connection", &exch);
    while (!waiter->delivered && !exch.cancelled)
      co_await waiter->event.Wait();
    exch.waiter.reset();
    if (!waiter->delivered) {
      // Cancelled: a connection already on its way goes to the pool.
      std::lock_guard lock(pool.mu);
      if (!Withdraw(key, *waiter))
        waiter->unwanted = true;
      co_return CanceledError();
    }
    if (exch.cancelled) {
      if (std::shared_ptr<Connection> unused = std::move(waiter->conn))
        PutIdle(pool, unused);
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
    PutIdle(*pool, c);
  } else {
    c->Close();
  }
}

KeyShared::~KeyShared() {
  std::shared_ptr<Pool> p = pool.lock();
  if (!p)
    return;  // the pool is going, and its map with it
  std::lock_guard lock(p->mu);
  auto it = p->keys.find(key);
  if (it != p->keys.end() && it->second.raw == this)
    p->keys.erase(it);
}

std::shared_ptr<KeyShared> Pool::KeyFor(const PoolKey& key, PoolShard& here) {
  if (auto it = here.keys.find(key); it != here.keys.end())
    return it->second;
  std::shared_ptr<KeyShared> state;
  {
    std::lock_guard lock(mu);
    KeyEntry& entry = keys[key];
    state = entry.state.lock();
    if (!state) {
      state = std::make_shared<KeyShared>(weak_from_this(), key);
      entry = {state, state.get()};
    }
  }
  // A few keys are remembered; the state of one that is forgotten lives on
  // while its connections or requests hold it.
  if (here.keys.size() >= kKeysKeptPerShard)
    here.keys.erase(here.keys.begin());
  here.keys.emplace(key, state);
  return state;
}

PoolShard& Pool::ShardOf(asio::execution_context* context) {
  for (PoolShard* s = shards.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->context == context)
      return *s;
  }
  std::lock_guard lock(mu);
  for (PoolShard* s = shards.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->context == context)
      return *s;
  }
  auto* made = new PoolShard(context, Access::budget_shard(*budget, context));
  made->next = shards.load(std::memory_order_relaxed);
  shards.store(made, std::memory_order_release);
  return *made;
}

Pool::~Pool() {
  std::vector<std::shared_ptr<KeyShared>> states;
  for (auto& [key, entry] : keys) {
    if (std::shared_ptr<KeyShared> state = entry.state.lock())
      states.push_back(std::move(state));
  }
  for (const std::shared_ptr<KeyShared>& state : states) {
    for (std::size_t i = 0; i < kMaxIdlePerKey; ++i) {
      KeyShared::Slot& slot = state->slots[i];
      Connection* c = slot.conn.load();
      if (!IsConnection(c))
        continue;
      if (std::shared_ptr<Connection> conn =
              ClaimIdle(*state, i, c, slot.shard.load(std::memory_order_relaxed)))
        conn->Close();
    }
  }
  states.clear();
  for (PoolShard* s = shards.load(); s != nullptr;) {
    PoolShard* next = s->next;
    delete s;
    s = next;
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

IdleConnectionBudget::~IdleConnectionBudget() {
  for (transport_detail::BudgetShard* s = shards_.load(); s != nullptr;) {
    transport_detail::BudgetShard* next = s->next;
    delete s;
    s = next;
  }
}

transport_detail::BudgetShard& IdleConnectionBudget::ShardOf(asio::execution_context* context) {
  using transport_detail::BudgetShard;
  for (BudgetShard* s = shards_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->context == context)
      return *s;
  }
  std::lock_guard lock(mu_);
  for (BudgetShard* s = shards_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->context == context)
      return *s;
  }
  auto* made = new BudgetShard(context, count_);
  made->next = shards_.load(std::memory_order_relaxed);
  shards_.store(made, std::memory_order_release);
  return *made;
}

}  // namespace ostrel
