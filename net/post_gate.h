// PostGate: lets another thread post to an event loop that may be destroyed
// before the thread is done (a name lookup can outlast its dial, an accept
// loop its server's owner). The loop's gate closes when the loop shuts
// down, and a post through it checks under the same mutex, so it never
// reaches a loop that is gone, or another one made in its place.
#pragma once

#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel {

class PostGate : public asio::execution_context::service {
 public:
  using key_type = PostGate;
  static inline asio::execution_context::id id;

  struct State {
    std::mutex mu;
    bool open = true;

    // Posts `fn` to `executor` (of the gate's loop) while the loop lives;
    // false when it has shut down.
    template <class Executor, class Fn>
    bool Post(const Executor& executor, Fn&& fn) {
      std::lock_guard lock(mu);
      if (!open)
        return false;
      asio::post(executor, std::forward<Fn>(fn));
      return true;
    }
  };

  // The gate of `context`'s loop, which callers keep while they may post.
  static std::shared_ptr<State> Of(asio::execution_context& context) {
    return asio::use_service<PostGate>(context).state_;
  }

  explicit PostGate(asio::execution_context& context)
      : service(context), state_(std::make_shared<State>()) {}

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->open = false;
  }

  std::shared_ptr<State> state_;
};

}  // namespace ostrel
