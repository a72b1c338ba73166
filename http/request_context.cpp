/*
 * Keeps hooks in a doubly linked list whose nodes belong to the callers, so registering allocates
 * nothing. Destruction and Reset unlink the hooks without running them; only cancelling runs them,
 * newest first.
 */
#include "http/request_context.h"

namespace ostrel {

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
  // fn_ and arg_ stay set, because Cancel calls them after detaching the hook.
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
  // Set before the walk, so a hook registered from inside a callback runs at once and a nested
  // Cancel returns.
  cancelled_ = true;
  // Each hook is detached before it runs, so a hook may detach others
  // without disturbing the walk.
  while (hooks_ != nullptr) {
    Hook* hook = hooks_;
    hook->Detach();
    hook->fn_(hook->arg_);
  }
}

void RequestContext::Reset() {
  while (hooks_ != nullptr)
    hooks_->Detach();
  cancelled_ = false;
}

}  // namespace ostrel
