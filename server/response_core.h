// ResponseCore: the response rules that hold whatever protocol carries the
// answer, written once for the HTTP/1 and the HTTP/2 writer: interim and
// final statuses and their misuse, the declared Content-Length and its
// checks, the response buffer in front of the framing layer with media-type
// detection and the automatic length, "Date", trailers, and writes after a
// take-over.
//
// A protocol writer derives from it and supplies the hooks: how an interim
// answer, the head and body bytes go out, and how buffered output is pushed
// to the client. The core decides what the head holds (ResponseHead); the
// protocol decides how it is framed.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_handler.h"
#include "http/response_writer.h"

namespace ostrel {

// A failure of the handler's own making (an impossible status code): raised
// out of the handler and reported as a handler failure.
struct HandlerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `handler` for one request. False when the handler failed: it raised
// AbortResponse (nothing is logged) or anything else (one log line with the
// peer, the failure and a trace); the answer is then cut off.
asio::awaitable<bool> ServeRequest(RequestHandler& handler, Request& request,
                                   ResponseWriter& writer, const std::string& peer);

// Whether a response with this status may carry a body.
bool BodyAllowedForStatus(int code);

// "file:line (function)" of a call, for the log lines of misuse.
std::string CallSite(const std::source_location& where);

// What the core decided for the head when it goes out. The protocol adds
// its own framing fields and leaves out the fields marked as dropped.
struct ResponseHead {
  int status = 0;
  const HeaderMap* fields = nullptr;  // the handler's, as of the final status
  bool body_allowed = true;
  // The handler's own fields that framing depends on (first values).
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  bool has_connection = false;
  std::string_view transfer_encoding, connection, upgrade;
  // A length frames the body: a declared one, or the automatic one.
  bool has_length = false;
  // The server adds "Content-Length" with the length of the whole body.
  bool auto_length = false;
  std::int64_t length = -1;
  // Detected from the first body bytes; empty when none is added.
  std::string_view content_type;
  bool add_date = true;
  bool drop_content_type = false;
  bool drop_content_length = false;
  bool drop_transfer_encoding = false;
};

class ResponseCore : public ResponseWriter {
 public:
  HeaderMap& Header() final { return header_; }
  asio::awaitable<void> WriteStatus(int code, std::source_location where) final;
  asio::awaitable<Result<std::size_t>> WriteBody(std::span<const char> bytes,
                                                 std::source_location where) final;
  asio::awaitable<Result<void>> Flush() override;

  bool wrote_final() const { return wrote_final_; }
  int status() const { return status_; }
  std::int64_t written() const { return written_; }
  std::int64_t declared() const { return declared_; }
  bool taken_over() const { return taken_over_; }
  bool header_sent() const { return header_sent_; }
  // Whether a "100 Continue" went to the client (or, for an HTTP/1.0
  // client, would have). The protocol's own 100, sent without WriteStatus,
  // notes itself here.
  bool continue_sent() const { return continue_sent_; }
  void NoteContinueSent() { continue_sent_ = true; }

 protected:
  // `buffer` is the response buffer; its size decides between an exact
  // length and open-ended framing, so it is part of what clients see.
  explicit ResponseCore(std::span<char> buffer) : buf_(buffer) {}

  // Readies the core for the next response.
  void StartResponse(bool is_head);

  // Ends the body after the handler returned: the status 200 if none was
  // written, then the buffered bytes (and the head, if it has not gone out).
  asio::awaitable<bool> CompleteBody();
  // Before a take-over: the head goes out if a final status was written;
  // buffered body bytes are dropped.
  asio::awaitable<void> SendHeadBeforeTakeOver();
  void MarkTakenOver() { taken_over_ = true; }
  // Body bytes that went out without passing through WriteBody (a file
  // sent straight from the disk).
  void AddWritten(std::int64_t n) { written_ += n; }
  // The trailer fields as they stand now: the values of the names announced
  // in "Trailer" before the status, then fields set under "Trailer:" names.
  void CollectTrailers(HeaderMap& out) const;
  bool declares_trailers() const { return !trailer_names_.empty(); }
  bool is_head() const { return is_head_; }
  bool handler_done() const { return handler_done_; }
  // Bytes of storage the maps hold, used or not.
  std::size_t capacity_bytes() const {
    return header_.capacity_bytes() + snapshot_.capacity_bytes();
  }

  // The protocol's side.
  // An interim answer with the fields of Header() at this moment (the map
  // itself is left as it is).
  virtual asio::awaitable<void> SendInterim(int code) = 0;
  // The head goes out before `first`, the first body bytes (possibly none).
  // True when that is done without waiting; false when FinishHead must
  // complete it.
  virtual bool TrySendHead(const ResponseHead& head, std::string_view first) = 0;
  virtual asio::awaitable<bool> FinishHead(std::string_view first) = 0;
  // Body bytes after the head; TrySendBody takes them when it can without
  // waiting.
  virtual bool TrySendBody(std::string_view bytes) = 0;
  virtual asio::awaitable<bool> SendBody(std::string_view bytes) = 0;
  // Pushes everything buffered below the core to the client.
  virtual asio::awaitable<bool> Push() = 0;
  // Whether a write to the client failed, and the failure for the handler.
  virtual bool output_failed() const = 0;
  virtual Error OutputFailure() const = 0;

  // Passes body bytes on: the head first, when it has not gone out.
  asio::awaitable<bool> Frame(std::string_view bytes);

 private:
  ResponseHead DecideHead(std::string_view first);
  static void TakeSnapshot(void* self);

  HeaderMap header_;    // the handler's map
  HeaderMap snapshot_;  // the fields as they were when the final status was written
  bool snapshot_taken_ = false;
  int status_ = 0;
  bool wrote_final_ = false;
  bool header_sent_ = false;
  bool handler_done_ = false;
  bool taken_over_ = false;
  bool continue_sent_ = false;
  bool is_head_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::vector<std::string> trailer_names_;
  std::span<char> buf_;
  std::size_t buf_len_ = 0;
};

}  // namespace ostrel
