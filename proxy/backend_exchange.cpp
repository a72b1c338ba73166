// The life of an Exchange: taken from the thread's spares for a Send,
// readied for the next one when its last reference goes.
#include "base/thread_spares.h"
#include "proxy/transport_parts.h"

namespace ostrel {
namespace transport_detail {
namespace {

// As many as a busy shard has requests in flight; beyond that an exchange
// is freed when it ends.
using Spares = ThreadSpares<std::unique_ptr<Exchange>, 64, Exchange>;

// Storage above this is freed when the exchange ends rather than kept for
// the next one: a head of unusual size says nothing about the next.
constexpr std::size_t kKeptHeadBytes = 4096;

template <class T>
void Empty(T& container) {
  container.clear();
  ReleaseGrownScratch(container, kKeptHeadBytes);
}

}  // namespace

ExchangeRef Exchange::Start(std::shared_ptr<Pool> p, const asio::any_io_executor& ex) {
  std::unique_ptr<Exchange> spare;
  if (!Spares::Take(spare))
    spare = std::make_unique<Exchange>();
  Exchange* e = spare.release();
  e->pool = std::move(p);
  e->executor = ex;
  return ExchangeRef(e);
}

void Exchange::StartLimit(Clock::duration limit) {
  limit_passed = false;
  if (!limit_timer)
    limit_timer.emplace(executor);
  limit_timer->expires_after(limit);
  // The handler holds a reference, so it never meets the exchange of a
  // later Send; the generation tells a limit that fired just before it was
  // stopped from the one that replaced it.
  limit_timer->async_wait(
      [self = ExchangeRef(this), gen = ++limit_gen](const asio::error_code& ec) {
        if (ec || self->limit_gen != gen)
          return;
        self->limit_passed = true;
        self->event.Set();
      });
}

void Exchange::StopLimit() {
  ++limit_gen;
  if (limit_timer)
    limit_timer->cancel();
}

void Exchange::Recycle(Exchange* e) {
  std::unique_ptr<Exchange> owned(e);
  // An unusually large head goes back to the system, not only to the
  // allocator's free lists.
  BackendResponse& r = e->response;
  std::size_t held = r.header.capacity_bytes() + r.trailer.capacity_bytes() +
                     e->head_fields.header.capacity_bytes();
  if (held > kLargeHeadBytes) {
    NoteLargeFree(e->executor, held);
    r.header = HeaderMap();
    r.trailer = HeaderMap();
    e->head_fields.header = HeaderMap();
  }
  e->cancel_hook.Detach();
  e->key.reset();
  e->shard = nullptr;
  e->pool.reset();
  e->conn.reset();
  e->waiter.reset();
  e->cancelled = e->head_done = e->request_close = false;
  e->status = 0;
  e->body_tasks = 0;
  e->stop_body = e->writer_started = e->writer_ok = false;
  e->writer_error.reset();
  // The tasks have ended; their cancellation handlers go with them.
  e->probe_stop.slot().clear();
  e->writer_stop.slot().clear();
  e->probe_running = e->probe_eof = false;
  e->probe_n = 0;
  e->probe_error.reset();
  e->event.Reset();
  e->probe_event.Reset();
  // A timer is bound to its shard's event loop; the next Send may run on
  // another one.
  e->limit_timer.reset();
  e->limit_passed = false;
  Empty(e->head);

  e->head_fields.header.Clear();
  e->head_fields.status_text.clear();
  r.proto_major = r.proto_minor = 1;
  r.status = 0;
  Empty(r.status_text);
  r.header.Clear();
  r.content_length.reset();
  r.trailer_names.clear();
  r.trailer.Clear();
  r.uncompressed = false;
  Access::closed(r) = false;
  Access::exchange(r) = nullptr;

  BodyState& b = e->body;
  b.kind = ResponseFraming::Kind::kNone;
  b.remaining = 0;
  b.chunked.Reset();
  b.close_after = b.upgrade = b.ended = false;
  b.failure.reset();
  b.gunzip.reset();
  b.raw_eof = b.delivered_end = false;
  e->executor = asio::any_io_executor();
  Spares::Give(std::move(owned));
}

}  // namespace transport_detail
}  // namespace ostrel
