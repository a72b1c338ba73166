// SpawnInline: starts a coroutine at once on the calling thread and calls a
// completion from inside it when it ends.
//
// asio::co_spawn dispatches the start through the executor, holds two work
// guards (copies of a polymorphic executor) and hands the result to the
// completion as one more posted handler, which also costs the scheduler one
// more turn past the reactor. A keep-alive connection starts its task each
// time a request arrives, so that overhead is paid per request. Here the
// task runs in the same call, and the completion runs as soon as the task
// returns. What the caller gives up: it must already be running on a thread
// of the task's io_context, and the completion runs on the task's stack, so
// it must not wait for anything.
//
// Relies on Asio's awaitable_thread (asio/impl/awaitable.hpp, Asio 1.22 as
// shipped by Debian 12), the same piece co_spawn launches its coroutines
// with; pending operations keep the io_context's work count up as they do
// under co_spawn. Built with OSTREL_ASIO_INTERNALS off, it is co_spawn, and
// the completion comes through the executor after the task has ended.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "net/asio_internals.h"

namespace ostrel {

#if OSTREL_ASIO_INTERNALS

namespace spawn_detail {

template <class T, class Done>
asio::awaitable<asio::detail::awaitable_thread_entry_point> Entry(asio::awaitable<T> task,
                                                                  Done done) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    done(failure);
  } else {
    T result{};
    try {
      result = co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    done(failure, std::move(result));
  }
}

}  // namespace spawn_detail

// Runs `task` on `executor` from this call until it first waits, then on;
// calls done(std::exception_ptr, T) when it ends (done(std::exception_ptr)
// for a task of no result). The caller must be running
// on a thread of `executor`'s io_context.
template <class T, class Done>
void SpawnInline(const asio::any_io_executor& executor, asio::awaitable<T> task, Done done) {
  asio::detail::awaitable_thread<asio::any_io_executor>(
      spawn_detail::Entry(std::move(task), std::move(done)), executor, asio::cancellation_slot(),
      asio::cancellation_state())
      .launch();
}

#else

template <class T, class Done>
void SpawnInline(const asio::any_io_executor& executor, asio::awaitable<T> task, Done done) {
  asio::co_spawn(executor, std::move(task), std::move(done));
}

#endif

}  // namespace ostrel
