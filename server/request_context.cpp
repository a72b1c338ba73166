/*
 * Keeps a one-shot cancellation flag and two ways to learn of it: coroutines wait on a timer that
 * never expires by itself, and callbacks sit in an intrusive doubly linked list. Cancel sets the
 * flag, wakes the waiting coroutines, then runs the callbacks. Reset drops the callbacks and
 * clears the flag for another round.
 */
#include "server/request_context.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel {

RequestContext::RequestContext(const asio::any_io_executor& executor)
    : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

RequestContext::~RequestContext() {
  while (hooks_ != nullptr)
    hooks_->Detach();
}

void RequestContext::Hook::Detach() {
  if (context_ == nullptr)
    return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    context_->hooks_ = next_;
  }
  if (next_ != nullptr)
    next_->prev_ = prev_;
  context_ = nullptr;
  prev_ = next_ = nullptr;
}

void RequestContext::OnCancel(Hook& hook, void (*fn)(void*), void* arg) {
  hook.Detach();
  if (cancelled_) {
    fn(arg);
    return;
  }
  hook.fn_ = fn;
  hook.arg_ = arg;
  hook.context_ = this;
  hook.next_ = hooks_;
  if (hooks_ != nullptr)
    hooks_->prev_ = &hook;
  hooks_ = &hook;
}

const std::string& RequestContext::CanceledText() {
  static const std::string text = "context canceled";
  return text;
}

void RequestContext::Cancel() {
  if (cancelled_)
    return;
  // Set before the callbacks run, so one that registers a hook has it called at once instead of
  // linked.
  cancelled_ = true;
  timer_.cancel();
  // Each hook is detached before it runs, so a hook may detach others
  // without disturbing the walk.
  while (hooks_ != nullptr) {
    Hook* hook = hooks_;
    hook->Detach();
    hook->fn_(hook->arg_);
  }
}

asio::awaitable<void> RequestContext::Wait() {
  if (cancelled_)
    co_return;
  // Cancelling the timer ends this wait with an error, which as_tuple returns as a value instead
  // of throwing.
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void RequestContext::Reset() {
  while (hooks_ != nullptr)
    hooks_->Detach();
  cancelled_ = false;
  timer_.expires_at(asio::steady_timer::time_point::max());
}

}  // namespace ostrel
