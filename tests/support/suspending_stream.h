// A stream whose writes suspend: it takes only a few bytes at once and
// completes the rest of every write later, after other tasks of the shard
// have run. Tests serve connections over it so that every write the server
// makes waits the way a write to a slow client does, the interleavings a
// fast loopback socket hides.
#pragma once

#include <memory>

#include "server/server_stream.h"

namespace ostrel::testing {

// A stream that passes everything on to a plain socket; a test stream
// overrides what it changes.
class ForwardingStream : public ServerStream {
 public:
  explicit ForwardingStream(PlainStream::Socket socket) : inner_(std::move(socket)) {}

  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override { return inner_.ReadSome(buf); }
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    return inner_.Write(bufs);
  }
  void ParkRead(StreamEvents* events) override { inner_.ParkRead(events); }
  void WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events) override {
    inner_.WatchRead(buf, slot, events);
  }
  asio::awaitable<std::error_code> WaitWritable() override { return inner_.WaitWritable(); }
  void ShutdownSend() override { inner_.ShutdownSend(); }
  void Close() override { inner_.Close(); }
  // No sendfile: file bodies go through Write like every other byte.
  int SendfileFd() override { return -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override {
    return inner_.TakeOver(std::move(buffered));
  }

 protected:
  PlainStream inner_;
};

class SuspendingStream final : public ForwardingStream {
 public:
  // At most this many bytes go out before a write suspends.
  static constexpr std::size_t kStep = 7;

  using ForwardingStream::ForwardingStream;

  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, std::error_code& ec) override;
  asio::awaitable<std::error_code> WaitWritable() override;
};

}  // namespace ostrel::testing
