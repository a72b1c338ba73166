/*
 * Writes are cut at kStep bytes and spread over several turns of the executor, while the real I/O
 * is done by the wrapped inner_ stream. TryWrite passes on one short prefix and leaves the
 * remainder to its caller; Write sends everything itself, with a Yield before each piece and one
 * more at the end.
 */
#include "tests/support/suspending_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace ostrel::testing {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Lets every other ready task of the shard run before going on.
asio::awaitable<void> Yield() {
  // Posting to the coroutine's own executor queues its resumption behind the handlers that are
  // already waiting there.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace

std::size_t SuspendingStream::TryWrite(std::span<const asio::const_buffer> bufs,
                                       std::error_code& ec) {
  ec.clear();
  if (bufs.empty() || bufs[0].size() == 0)
    return 0;
  // Only the buffer descriptor is shortened; the bytes stay in the caller's memory.
  asio::const_buffer first(bufs[0].data(), std::min(bufs[0].size(), kStep));
  return inner_.TryWrite(std::span<const asio::const_buffer>(&first, 1), ec);
}

asio::awaitable<IoResult> SuspendingStream::Write(std::span<const asio::const_buffer> bufs) {
  // Copies descriptors, not bytes, so the caller's data must stay valid across every suspension
  // below.
  std::vector<asio::const_buffer> rest(bufs.begin(), bufs.end());
  std::size_t total = 0;
  for (const asio::const_buffer& b : rest)
    total += b.size();
  std::size_t done = 0;
  // A few bytes, then the rest after other tasks ran, then once more a pause
  // before the write completes.
  while (done < total) {
    co_await Yield();
    std::size_t step = done == 0 ? kStep : total - done;
    std::vector<asio::const_buffer> piece;
    // Maps the range [done, done + step) onto the buffers. With buffers of 5 and 10 bytes, the
    // first pass takes 5 + 2; the second starts with skip 7, passes over the first buffer, and
    // takes the last 8 bytes of the second from offset 2.
    std::size_t skip = done, want = step;
    for (const asio::const_buffer& b : rest) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      std::size_t n = std::min(b.size() - skip, want);
      piece.emplace_back(static_cast<const char*>(b.data()) + skip, n);
      skip = 0;
      want -= n;
      if (want == 0)
        break;
    }
    // With kAsTuple a failure arrives as a value, so the bytes sent before it still count in the
    // result.
    auto [ec, n] = co_await asio::async_write(inner_.socket(), piece, kAsTuple);
    done += n;
    if (ec)
      co_return IoResult{ec, done};
  }
  co_await Yield();
  co_return IoResult{{}, done};
}

asio::awaitable<std::error_code> SuspendingStream::WaitWritable() {
  co_await Yield();
  co_return co_await inner_.WaitWritable();
}

}  // namespace ostrel::testing
