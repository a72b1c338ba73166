// The HTTP/1 connection: reads requests one after another, hands each to
// the handler through the response core with HTTP/1 framing, and decides
// whether the connection carries another request. While idle it holds only
// itself (the stream is stored with it) and a parked read of a few bytes;
// while busy it also holds an Exchange with the buffers and the request.
//
// The class is declared here for the parts that use it (the body reader,
// the framer); connection.cpp holds its life (park and unpark, serving a
// request, the client-gone watch) and io.cpp its reads and writes.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/task_trace.h"
#include "http/http1_parse.h"
#include "http/request_handler.h"
#include "net/shard_marker.h"
#include "server/exchange_runner.h"
#include "server/http1/client_watch.h"
#include "server/http1/exchange.h"
#include "server/server_stream.h"

namespace ostrel::http1 {

class Connection : public StreamEvents {
 public:
  Connection(ServerStream* stream, std::string peer, RequestHandler& handler,
             asio::io_context::executor_type executor)
      : stream_(stream), peer_(std::move(peer)), handler_(handler), executor_(std::move(executor)) {
    task_.Describe(&peer_);
  }
  // A connection destroyed with its io_context (pending operations dropped)
  // may be on another thread: its exchange is freed, not pooled.
  virtual ~Connection() {
    delete ex_;
    ShardMarker::ConnectionEnded();
  }

  // Waits, holding no buffers and no coroutine, for the next request.
  void Park();
  char* ParkBuffer(std::size_t n) override;
  void OnParkRead(std::error_code ec, std::size_t n) override;
  void OnWatchRead(std::error_code ec, std::size_t n) override;
  // Every pending operation, posted job and running task of the connection
  // holds a Ref; the last one to go deletes the connection.
  void Retain() override { ++refs_; }
  void Release() override {
    if (--refs_ == 0)
      delete this;
  }

  // Input (io.cpp).
  std::string_view Buffered() const { return {io_->rbuf + io_->rbeg, io_->rend - io_->rbeg}; }
  void Consume(std::size_t n) { io_->rbeg += n; }
  // Reads more bytes into the read buffer.
  asio::awaitable<IoResult> Fill(std::size_t max = SIZE_MAX);
  // Reads straight into `buf` (the read buffer is empty).
  asio::awaitable<IoResult> ReadDirect(std::span<char> buf) { return stream_->ReadSome(buf); }

  // Output through the 4096-byte write buffer; larger writes are gathered
  // with the buffered bytes into one write. One write is in flight at a
  // time: a second writer (an interim answer racing the handler's own
  // writes) waits for the first.
  asio::awaitable<bool> Append(std::span<const std::string_view> pieces);
  asio::awaitable<bool> Append(std::string_view piece);
  // Copies `piece` into the write buffer when it fits and nobody is writing;
  // the common case, which needs no coroutine.
  bool TryAppend(std::string_view piece) {
    if (io_->writing || io_->write_failed || io_->wlen + piece.size() > kWriteBufferSize)
      return false;
    std::memcpy(io_->wbuf + io_->wlen, piece.data(), piece.size());
    io_->wlen += piece.size();
    return true;
  }
  asio::awaitable<bool> FlushOut();
  // Writes out the write buffer without waiting; false when that was not
  // possible (FlushOut then finishes the job and reports any failure).
  bool TryFlushOut();
  asio::awaitable<bool> SendFile(int fd, std::int64_t offset, std::int64_t length,
                                 std::int64_t& sent);
  bool write_failed() const { return io_->write_failed; }
  std::error_code write_error() const { return io_->write_error; }

  // The client-gone watch (ClientWatch). StartWatch: the handler has read
  // its body, or has none. JoinWatch stops the watch and waits until its
  // read has completed, so that no read into the read buffer is pending and
  // the bytes it took are in place.
  void StartWatch();
  asio::awaitable<void> JoinWatch();

  ServerStream& stream() { return *stream_; }
  const std::string& peer() const { return peer_; }
  void MarkTakenOver() { taken_over_ = true; }

 private:
  enum class HeadOutcome { kRequest, kClosed, kRefused };
  // Serves requests while bytes keep coming; true when the connection goes
  // back to waiting, false when it is closed or taken over.
  asio::awaitable<bool> Active();
  // Where the search for the end of the head stands.
  struct HeadScan {
    std::size_t from = 0;
    int skipped = 0;  // stray line ends skipped after a POST
  };
  // Parses the head when all of it is buffered; nullopt when more bytes are
  // needed.
  std::optional<HeadOutcome> TryHead(HeadScan& scan, HeadError& error);
  // Reads until TryHead has an outcome (it has had none yet).
  asio::awaitable<HeadOutcome> ReadHead(HeadScan& scan, HeadError& error);
  asio::awaitable<bool> ServeOne();
  // What HTTP/1 adds to RunExchange: the server's own answers to OPTIONS *
  // and an unknown expectation, the watch around the handler, and the
  // connection's reuse after the answer.
  struct Steps final : ExchangeSteps {
    explicit Steps(Connection& c) : conn(c) {}
    bool AnswersItself() const override;
    asio::awaitable<void> Answer(ResponseCore& writer) override;
    void HandlerStarts() override;
    void HandlerEnded() override;
    bool ReadPending() const override;
    asio::awaitable<void> AwaitRead() override;
    Connection& conn;
  };
  asio::awaitable<void> ServeOptionsStar();
  asio::awaitable<void> Linger();
  asio::awaitable<void> LockOut();
  void UnlockOut();
  bool Failed(const std::error_code& ec);
  // Writes every byte of `bufs`: at once when the socket has room (no trip
  // through the event loop), waiting for the rest otherwise.
  asio::awaitable<std::error_code> WriteAll(std::span<asio::const_buffer> bufs);
  // Makes room for more input: moves unread bytes to the front, or grows the
  // buffer (only a head larger than 4096 bytes needs that).
  void MakeRoom(std::size_t max_size);

  // The watch's steps.
  // Whether the handler of request `serial` still runs on the connection.
  bool BusyWith(unsigned serial) const {
    return serial == request_serial_ && handler_running_ && !taken_over_;
  }
  void Do(ClientWatch::Step step);
  void WatchDue(unsigned serial);
  void StartWatchRead();

  void AcquireExchange();
  void ReleaseExchange();
  void FreeExchange();

  ServerStream* stream_;
  std::string peer_;
  RequestHandler& handler_;
  asio::io_context::executor_type executor_;

  Exchange* ex_ = nullptr;
  ConnIo* io_ = nullptr;  // &ex_->io
  bool last_was_post_ = false;
  bool taken_over_ = false;
  bool handler_running_ = false;
  // The task is running inside OnParkRead and has not waited yet; a watch
  // asked for meanwhile waits for the task's first wait.
  bool starting_ = false;
  bool client_gone_ = false;
  ClientWatch watch_;
  unsigned request_serial_ = 0;
  // Next to the other 4-byte members: an idle connection's allocation stays
  // in malloc's 320-byte class.
  int refs_ = 0;
  asio::cancellation_signal watch_signal_;
  tasks::TaskScope task_{tasks::TaskKind::kConnection};
};

}  // namespace ostrel::http1
