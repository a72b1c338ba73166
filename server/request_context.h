// RequestContext: the per-request cancellation signal. It fires when the
// client's connection fails or goes away while the handler runs, and always
// when the handler returns. All users run on the connection's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <string>

namespace ostrel {

class RequestContext {
 public:
  explicit RequestContext(const asio::any_io_executor& executor);

  bool cancelled() const { return cancelled_; }
  // The cancellation's text, "context canceled".
  static const std::string& CanceledText();

  // Fires the signal; waiters resume. Later calls do nothing.
  void Cancel();
  // Completes once the signal has fired (at once when it already has).
  // Cancelling the wait itself (e.g. from a parallel group) also completes it.
  asio::awaitable<void> Wait();
  // Makes the context usable for the next request on the connection.
  void Reset();

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

}  // namespace ostrel
