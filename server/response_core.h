// ResponseCore: the response writer of every protocol. It holds the rules
// that hold whatever protocol carries the answer: interim and final statuses
// and their misuse, the declared Content-Length and its checks, the response
// buffer in front of the framing layer with media-type detection and the
// automatic length, "Date", trailers, files, and writes after a take-over.
//
// The seam runs one way: the core decides (the head, ResponseHead, with the
// first bytes, then body spans, then the end with trailers) and hands each
// decision to the protocol's ResponseFramer, which frames and writes it and
// never calls back into the core. The connection that runs the exchange
// starts the core before the handler and finishes it after.
#pragma once

#include <cstdint>
#include <memory>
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

// The failure of TakeOverConnection over a protocol that cannot hand its
// connection over (HTTP/2).
Error TakeOverNotSupported();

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
  // A HEAD request: the body is counted, not sent.
  bool head_request = false;
  // The handler has returned: the bytes that come with the head are the
  // whole body, and `trailers` holds the trailer fields (empty when none).
  bool complete = false;
  const HeaderMap* trailers = nullptr;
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

// A protocol's side of an answer: it frames what the core decided and
// writes it, and never asks the core anything. The core calls, in order:
// SendInterim for each interim answer; the head (TrySendHead, and
// FinishHead when that could not finish without waiting) with the first
// body bytes; the body (TrySendBody, or SendBody when that would wait) and
// Push for each flush; and the end (TryEnd, then FinishEnd when needed) once
// the handler has returned. A span handed
// to a call that can suspend stays valid until it completes.
class ResponseFramer {
 public:
  // An interim answer with `fields` (the handler's map at this moment).
  virtual asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) = 0;
  // The head goes out before `first`, the first body bytes (possibly none,
  // and none sent for a HEAD request). True when that is done without
  // waiting; false when FinishHead must complete it.
  virtual bool TrySendHead(const ResponseHead& head, std::string_view first) = 0;
  virtual asio::awaitable<bool> FinishHead(std::string_view first) = 0;
  // Body bytes after the head; TrySendBody takes them when it can without
  // waiting.
  virtual bool TrySendBody(std::string_view bytes) = 0;
  virtual asio::awaitable<bool> SendBody(std::string_view bytes) = 0;
  // Pushes everything buffered below the core to the client.
  virtual asio::awaitable<bool> Push() = 0;
  // The body is complete (after the head and every body byte): `trailers`
  // holds the trailer fields, empty when there are none. TryEnd is true
  // when that is done without waiting; false when FinishEnd must complete
  // it (and report a failure).
  virtual bool TryEnd(const HeaderMap& trailers) = 0;
  // Whether the framing in force can carry trailers (HTTP/1: a chunked
  // body); the core collects them only then.
  virtual bool SendsTrailers() const = 0;
  virtual asio::awaitable<bool> FinishEnd() = 0;
  // Whether a write to the client failed, and the failure for the handler.
  virtual bool failed() const = 0;
  virtual Error Failure() const = 0;

  // Files. A body of at most SmallFileBuffer().size() bytes is read into
  // that buffer (which the framer owns: a write that waits may point into
  // it) and written as body bytes, so that it can share the head's write.
  virtual std::span<char> SmallFileBuffer() = 0;
  // Whether a larger file may go out straight after the head, once the
  // head has gone out with a final status that allows a body; `declared`
  // is the declared length, -1 for none.
  virtual bool SendsFiles(std::int64_t declared) const = 0;
  // Sends `length` bytes of `fd` at `offset` after the head; the byte count
  // sent, or kNotSupported when the framing in force cannot (the core then
  // writes the file through the response buffer).
  virtual asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                         std::int64_t length) = 0;

  // Take-over, after the head went out (if a final status was written).
  virtual bool SupportsTakeOver() const { return false; }
  virtual asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() = 0;

 protected:
  ~ResponseFramer() = default;
};

// The answer as the core leaves it when the handler has returned.
struct ResponseOutcome {
  bool written = false;  // everything reached the framer, and nothing failed
  int status = 0;
  // A declared length the body did not fill exactly (HEAD and statuses
  // without body aside): the connection cannot carry another request.
  bool length_mismatch = false;
};

// The response writer every protocol hands its handlers: the rules above,
// with the protocol's framing and the request's context.
class ResponseCore final : public ResponseWriter {
 public:
  // `buffer` is the response buffer; its size decides between an exact
  // length and open-ended framing, so it is part of what clients see.
  ResponseCore(std::span<char> buffer, ResponseFramer& framer) : buf_(buffer), framer_(framer) {}

  // Readies the core for the next response, of a request with `context`.
  void Start(bool is_head, RequestContext* context);
  // Ends the answer after the handler returned: the status 200 if none was
  // written, the buffered bytes (and the head, if it has not gone out),
  // then the end of the body with its trailers.
  asio::awaitable<ResponseOutcome> Finish();

  HeaderMap& Header() override { return header_; }
  asio::awaitable<void> WriteStatus(int code, std::source_location where) override;
  asio::awaitable<Result<std::size_t>> WriteBody(std::span<const char> bytes,
                                                 std::source_location where) override;
  asio::awaitable<Result<std::int64_t>> WriteFileRange(int fd, std::int64_t offset,
                                                       std::int64_t length) override;
  asio::awaitable<Result<void>> Flush() override;
  bool SupportsTakeOver() const override { return framer_.SupportsTakeOver(); }
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOverConnection() override;
  RequestContext& Context() override { return *context_; }
  using ResponseWriter::WriteBody;

  bool wrote_final() const { return wrote_final_; }
  std::int64_t written() const { return written_; }
  bool taken_over() const { return taken_over_; }
  // Whether a "100 Continue" went to the client (or, for an HTTP/1.0
  // client, would have). The protocol's own 100, sent without WriteStatus,
  // notes itself here.
  bool continue_sent() const { return continue_sent_; }
  void NoteContinueSent() { continue_sent_ = true; }
  // Bytes of storage the maps hold, used or not.
  std::size_t capacity_bytes() const {
    return header_.capacity_bytes() + snapshot_.capacity_bytes() + trailers_.capacity_bytes();
  }

 private:
  // Passes body bytes on: the head first, when it has not gone out.
  asio::awaitable<bool> Frame(std::string_view bytes);
  ResponseHead DecideHead(std::string_view first);
  // The trailer fields as they stand now, into trailers_: the values of the
  // names announced in "Trailer" before the status, then fields set under
  // "Trailer:" names.
  void CollectTrailers();
  static void TakeSnapshot(void* self);

  HeaderMap header_;    // the handler's map
  HeaderMap snapshot_;  // the fields as they were when the final status was written
  HeaderMap trailers_;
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
  ResponseFramer& framer_;
  RequestContext* context_ = nullptr;
};

}  // namespace ostrel
