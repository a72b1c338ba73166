// A connection in memory that breaks where a test says. The client's bytes
// come from a script; reads and writes are cut to given sizes, and every
// write waits between its pieces, so other tasks run while the writer's
// buffer is in flight; a read or a write fails once a given count of bytes
// has gone through. Tests run an exchange once without faults for its
// golden answer, then loop it over every failure point and check that what
// the server wrote is a prefix of that answer and that the connection ended.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "server/server_stream.h"

namespace ostrel::testing {

// Where and how the connection breaks.
struct Faults {
  static constexpr std::size_t kNoLimit = SIZE_MAX;
  // The most bytes one read delivers, and one step of a write takes.
  std::size_t read_size = kNoLimit;
  std::size_t write_size = kNoLimit;
  // Counted from 0 over the whole connection: once the bytes before
  // `fail_read_at` have been read, reads fail with a reset; once the bytes
  // before `fail_write_at` have been written, writes fail with a broken pipe.
  std::optional<std::size_t> fail_read_at = std::nullopt;
  std::optional<std::size_t> fail_write_at = std::nullopt;
};

// One piece the client sends, once everything the server wrote holds `after`
// (at once when it is empty).
struct ClientSend {
  std::string bytes;
  std::string after;
};

// Both ends of one connection: the client's script, what the server wrote,
// and what happened. The server's stream, a stream a handler took over from
// it, and the test share it; everything runs on one io_context's thread.
class FaultWire : public std::enable_shared_from_this<FaultWire> {
 public:
  FaultWire(asio::io_context::executor_type executor, std::vector<ClientSend> script,
            Faults faults);
  ~FaultWire();
  FaultWire(const FaultWire&) = delete;
  FaultWire& operator=(const FaultWire&) = delete;

  // The server's end, to serve the connection over (once).
  std::unique_ptr<ServerStream> ServerSide();

  const std::string& output() const { return output_; }
  // Bytes of the script the server has read.
  std::size_t bytes_read() const { return read_pos_; }
  // A read waits for bytes that will not come: the client has sent what it
  // had, or waits for an answer that is not coming.
  bool WaitsForClient() const;
  // The client closes its side: a read that finds nothing left finds the
  // end of the stream.
  void HangUp();
  // Every stream of the connection has been destroyed, no read pending.
  bool Ended() const { return streams_ == 0 && !pending_; }
  // Close was called on the server's stream or on the one taken over.
  bool closed() const { return closed_; }
  bool taken_over() const { return taken_over_; }
  bool read_failed() const { return read_failed_; }
  bool write_failed() const { return write_failed_; }
  // Misuse seen by the streams (two reads at once, the server's stream used
  // after it was handed over); empty when there was none.
  const std::string& misuse() const { return misuse_; }

  // For the streams.
  struct Read {
    std::size_t max = 0;
    // Where `n` bytes go, asked once they are there.
    std::function<char*(std::size_t n)> room;
    std::function<void(std::error_code, std::size_t)> done;
    asio::cancellation_slot slot;
    unsigned id = 0;
  };
  // Starts a read; it completes from the event loop, never inside this call.
  void StartRead(Read read);
  void CancelRead(unsigned id);
  // Takes what the faults let through of `bufs` past its first `skip`
  // bytes: at most one write step. Sets `ec` when the write fails.
  std::size_t TakeOutput(std::span<const asio::const_buffer> bufs, std::size_t skip,
                         std::error_code& ec);
  void ShutdownSend() { send_shut_ = true; }
  void Close();
  void NoteMisuse(std::string what);
  void NoteTakeOver() { taken_over_ = true; }
  void StreamMade() { ++streams_; }
  void StreamGone() { --streams_; }
  asio::io_context::executor_type executor() const { return executor_; }
  unsigned NextReadId() { return ++read_ids_; }

 private:
  std::size_t Deliverable(std::size_t max) const;
  bool ReadCanComplete() const;
  void ScheduleRead();
  void CompleteRead();
  void ReleaseSends();

  asio::io_context::executor_type executor_;
  std::vector<ClientSend> script_;
  Faults faults_;
  std::size_t next_send_ = 0;
  std::string input_;  // what the client has sent so far
  std::size_t read_pos_ = 0;
  std::string output_;
  std::optional<Read> pending_;
  bool completion_posted_ = false;
  bool hung_up_ = false;
  bool send_shut_ = false;
  bool closed_ = false;
  bool taken_over_ = false;
  bool read_failed_ = false;
  bool write_failed_ = false;
  bool server_side_made_ = false;
  int streams_ = 0;
  unsigned read_ids_ = 0;
  std::string misuse_;
};

}  // namespace ostrel::testing
