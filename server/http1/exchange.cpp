#include "server/http1/exchange.h"

#include "base/thread_spares.h"
#include "net/memory_trim.h"

namespace ostrel::http1 {
namespace {

constexpr std::size_t kMaxGrownBytes = 32 * 1024;
using Spares = ThreadSpares<std::unique_ptr<Exchange>, 16>;

}  // namespace

Exchange* ExchangePool::Acquire() {
  std::unique_ptr<Exchange> ex;
  if (!Spares::Take(ex))
    ex = std::make_unique<Exchange>();
  return ex.release();
}

void ExchangePool::Release(Exchange* ex, const asio::any_io_executor& executor) {
  std::unique_ptr<Exchange> owned(ex);
  // One unusually large request must not keep its memory for good: such an
  // exchange is freed rather than kept for the next one.
  std::size_t grown = ex->grown_bytes();
  if (grown > kMaxGrownBytes) {
    owned.reset();
    NoteLargeFree(executor, grown);
    return;
  }
  Spares::Give(std::move(owned));
}

}  // namespace ostrel::http1
