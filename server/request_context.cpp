#include "server/request_context.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel {

RequestContext::RequestContext(const asio::any_io_executor& executor)
    : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

const std::string& RequestContext::CanceledText() {
  static const std::string text = "context canceled";
  return text;
}

void RequestContext::Cancel() {
  if (cancelled_)
    return;
  cancelled_ = true;
  timer_.cancel();
}

asio::awaitable<void> RequestContext::Wait() {
  if (cancelled_)
    co_return;
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void RequestContext::Reset() {
  cancelled_ = false;
  timer_.expires_at(asio::steady_timer::time_point::max());
}

}  // namespace ostrel
