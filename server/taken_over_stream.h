// The connection handed to a handler by TakeOverConnection: the bytes that
// were read ahead come first, then the stream's own.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>
#include <string>
#include <utility>

#include "http/request.h"
#include "server/server_stream.h"

namespace ostrel {

// `Owner` is an Asio stream (a socket) or a pointer that owns one.
template <class Owner>
class TakenOverStream final : public ByteStream {
 public:
  TakenOverStream(Owner owner, std::string buffered)
      : owner_(std::move(owner)), buffered_(std::move(buffered)) {}
  ~TakenOverStream() override { Close(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty())
      co_return std::size_t{0};
    if (std::size_t n = buffered_.Take(buf); n > 0)
      co_return n;
    auto [ec, n] = co_await stream().async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof)
      co_return std::size_t{0};
    if (ec)
      co_return Error(ec);
    co_return n;
  }
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    auto [ec, n] = co_await asio::async_write(stream(), asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Error(ec);
    co_return Result<void>();
  }
  void Close() override {
    std::error_code ignored;
    stream().lowest_layer().close(ignored);
  }

 private:
  auto& stream() {
    if constexpr (requires { *owner_; })
      return *owner_;
    else
      return owner_;
  }

  Owner owner_;
  ReplayBytes buffered_;
};

}  // namespace ostrel
