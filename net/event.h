// Event: one task waits until another says that something changed, e.g.
// room in a send queue, an output lock given back, a read that completed.
//
// It holds the waiting coroutine and nothing else: no executor, no timer and
// no allocation, so an object that keeps one can be pooled per thread and
// reused under another event loop. One task waits at a time (checked in
// debug builds); two kinds of wait on the same object need an Event each.
//
// The event is auto-reset: Set() wakes the waiter, or, when none waits, lets
// the next Wait() complete at once; either way the event is then clear
// again. A waiter therefore loops on its own condition,
//
//   while (!queue_has_room()) co_await room_.Wait();
//
// and a Set() with nobody waiting costs at most one extra turn of that loop.
// The waiter is resumed through its executor, never from inside Set(), so
// Set() may be called anywhere (inside an nghttp2 callback, in a destructor
// of the waker's state). A cancellation of the waiting coroutine (its
// cancellation slot fires) completes the wait with operation_aborted.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace ostrel {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // A coroutine still waiting is destroyed with its frames, without being
  // resumed: whatever it would touch goes with this object.
  ~Event() { DropWaiter(); }

  // Wakes the waiter, or lets the next Wait() complete at once.
  void Set() {
    if (complete_ != nullptr) {
      Complete(std::error_code());
    } else {
      set_ = true;
    }
  }
  // Forgets a Set() that no Wait() has taken yet.
  void Reset() { set_ = false; }
  bool is_set() const { return set_; }
  bool has_waiter() const { return complete_ != nullptr; }

  // Completes, with a std::tuple<std::error_code>, when the event is set:
  // empty, or operation_aborted when the coroutine was cancelled first.
  auto Wait() {
    return asio::async_initiate<const AsTuple&, void(std::error_code)>(Initiate{this}, kAsTuple);
  }

 private:
  using AsTuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
  static constexpr AsTuple kAsTuple{asio::use_awaitable};

  // Room for a coroutine's handler (one pointer in Asio 1.22) without an
  // allocation; a larger handler is kept on the heap.
  static constexpr std::size_t kInlineHandler = 2 * sizeof(void*);

  template <class Handler>
  static constexpr bool kFitsInline =
      sizeof(Handler) <= kInlineHandler &&
      alignof(Handler) <= alignof(void*) && std::is_nothrow_move_constructible_v<Handler>;

  struct Initiate {
    Event* event;
    template <class Handler>
    void operator()(Handler&& handler) const {
      event->Store(std::forward<Handler>(handler));
    }
  };

  // Fires when the waiting coroutine is cancelled. It stays in the slot
  // after it ran (a handler cannot take itself out while it runs) until the
  // coroutine's next wait replaces it, so a cancellation emitted again
  // before then (a task stopped twice) finds it fired and changes nothing;
  // by then the event may be gone or serve another waiter.
  struct OnCancel {
    Event* event;
    bool fired = false;
    void operator()(asio::cancellation_type_t type) {
      if (fired || !(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total))) {
        return;
      }
      fired = true;
      event->slot_ = asio::cancellation_slot();  // this handler is being run: not cleared
      event->Complete(asio::error::operation_aborted);
    }
  };

  template <class Handler>
  void Store(Handler&& handler) {
    using H = std::decay_t<Handler>;
    assert(complete_ == nullptr && "an Event has one waiter at a time");
    DropWaiter();
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    if constexpr (kFitsInline<H>) {
      new (storage_) H(std::move(handler));
      complete_ = [](Event& e, std::error_code ec) {
        H* stored = std::launder(reinterpret_cast<H*>(e.storage_));
        H h(std::move(*stored));
        stored->~H();
        Post(std::move(h), ec);
      };
      drop_ = [](Event& e) { std::launder(reinterpret_cast<H*>(e.storage_))->~H(); };
    } else {
      new (storage_) H*(new H(std::move(handler)));
      complete_ = [](Event& e, std::error_code ec) {
        std::unique_ptr<H> stored(*std::launder(reinterpret_cast<H**>(e.storage_)));
        Post(std::move(*stored), ec);
      };
      drop_ = [](Event& e) { delete *std::launder(reinterpret_cast<H**>(e.storage_)); };
    }
    if (set_) {
      set_ = false;
      Complete(std::error_code());
      return;
    }
    if (slot.is_connected()) {
      slot_ = slot;
      slot_.template emplace<OnCancel>(OnCancel{this});
    }
  }

  template <class H>
  static void Post(H&& handler, std::error_code ec) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }

  void Complete(std::error_code ec) {
    if (slot_.is_connected()) {
      slot_.clear();
      slot_ = asio::cancellation_slot();
    }
    auto complete = std::exchange(complete_, nullptr);
    drop_ = nullptr;
    complete(*this, ec);
  }

  void DropWaiter() {
    if (complete_ == nullptr)
      return;
    if (slot_.is_connected()) {
      slot_.clear();
      slot_ = asio::cancellation_slot();
    }
    complete_ = nullptr;
    std::exchange(drop_, nullptr)(*this);
  }

  alignas(void*) unsigned char storage_[kInlineHandler];
  void (*complete_)(Event&, std::error_code) = nullptr;
  void (*drop_)(Event&) = nullptr;
  asio::cancellation_slot slot_;
  bool set_ = false;
};

}  // namespace ostrel
