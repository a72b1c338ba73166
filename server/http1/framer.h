// Http1Framer: HTTP/1 framing of the response core's decisions, written to
// the connection: the head (framing.h decides it), plain or chunked body
// bytes, the last chunk with trailers, files with sendfile(2), interim
// answers, take-over; and, once the answer is out, what the handler left
// of the request body.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "server/response_core.h"

namespace ostrel::http1 {

class Connection;
struct Exchange;

class Http1Framer final : public ResponseFramer {
 public:
  void Start(Connection* conn, Exchange* ex);

  // After the answer went out (or failed): whether the connection may carry
  // another request as far as the answer goes; then, when MustDropBody,
  // what the handler left of the request body is read and dropped within a
  // limit (false when that fails or the limit is reached).
  bool Reusable(const ResponseOutcome& outcome);
  bool MustDropBody() const;
  asio::awaitable<bool> DropBodyAfterAnswer();

  bool abandoned_body() const { return abandoned_; }
  // The request body went over a limit: close after the reply.
  void RequestTooLarge() {
    close_after_reply_ = true;
    abandoned_ = true;
  }
  void CloseAfterReply() { close_after_reply_ = true; }

  asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) override;
  bool TrySendHead(const ResponseHead& head, std::string_view first) override;
  asio::awaitable<bool> FinishHead(std::string_view first) override;
  bool TrySendBody(std::string_view bytes) override;
  asio::awaitable<bool> SendBody(std::string_view bytes) override;
  asio::awaitable<bool> Push() override;
  bool TryEnd(const HeaderMap& trailers) override;
  bool SendsTrailers() const override { return chunking_; }
  asio::awaitable<bool> FinishEnd() override;
  bool failed() const override;
  Error Failure() const override;
  std::span<char> SmallFileBuffer() override;
  bool SendsFiles(std::int64_t declared) const override;
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t length) override;
  bool SupportsTakeOver() const override { return true; }
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() override;

 private:
  // Builds the head in the exchange's scratch and buffers it; true when it
  // was buffered.
  bool BuildHead(bool body_too_big);
  // Reads and drops what the handler left of the request body; true when the
  // rest was too big and the answer must say "Connection: close".
  asio::awaitable<bool> DropUnreadBody();

  Connection* conn_ = nullptr;
  Exchange* ex_ = nullptr;
  bool chunking_ = false;
  bool close_after_reply_ = false;
  bool abandoned_ = false;
  bool keep_alive_10_ = false;
  // What TrySendHead left for FinishHead.
  enum class HeadStep { kNeedsAppend, kNeedsBodyDrop };
  HeadStep head_step_ = HeadStep::kNeedsAppend;
  // What TryEnd left for FinishEnd.
  enum class EndStep { kAppend, kFlush };
  EndStep end_step_ = EndStep::kFlush;
  ResponseHead head_;
};

}  // namespace ostrel::http1
