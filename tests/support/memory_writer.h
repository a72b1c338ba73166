// MemoryResponse: the real response writer (ResponseCore) over a framer
// that keeps in memory what the core hands it, for tests of handlers: the
// answer follows every rule a client would see (statuses, lengths, HEAD,
// sniffing, trailers, take-over), without a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/header_map.h"
#include "http/request_context.h"
#include "server/response_core.h"

namespace ostrel::testing {

class MemoryResponse final : private ResponseFramer {
 public:
  explicit MemoryResponse(RequestContext& context, bool head_request = false);

  // What the handler is given.
  ResponseWriter& writer() { return core_; }
  // Ends the answer as a connection does when its handler has returned.
  asio::awaitable<void> Finish();

  // The final head as it went out: its status (0 before), the handler's
  // fields that were sent, and the fields the core added itself.
  int status = 0;
  HeaderMap head;
  std::int64_t auto_length = -1;  // the automatic Content-Length, -1 for none
  std::string sniffed_type;       // the detected Content-Type, empty for none
  std::string body;
  HeaderMap trailers;
  bool ended = false;  // the body's end went out
  // Each interim answer as "<code> <fields>" (DumpHeader's form).
  std::vector<std::string> interim;
  // What reached the framer, in order: "head", "body <n>", "push", "end".
  std::vector<std::string> events;

  // Set by a test: writes fail from now on, as when the client has gone.
  bool fail_writes = false;
  // Set by a test: TakeOverConnection hands this stream over; without one,
  // the writer is an HTTP/2 one, which cannot.
  std::unique_ptr<ByteStream> take_over;

 private:
  asio::awaitable<void> SendInterim(int code, const HeaderMap& fields) override;
  bool TrySendHead(const ResponseHead& head, std::string_view first) override;
  asio::awaitable<bool> FinishHead(std::string_view) override;
  bool TrySendBody(std::string_view bytes) override;
  asio::awaitable<bool> SendBody(std::string_view bytes) override;
  asio::awaitable<bool> Push() override;
  bool TryEnd(const HeaderMap& trailers) override;
  bool SendsTrailers() const override { return true; }
  asio::awaitable<bool> FinishEnd() override;
  bool failed() const override { return fail_writes; }
  Error Failure() const override { return Error("client gone"); }
  std::span<char> SmallFileBuffer() override { return file_buffer_; }
  bool SendsFiles(std::int64_t) const override { return false; }
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t length) override;
  bool SupportsTakeOver() const override { return take_over != nullptr; }
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> TakeOver() override;

  char buffer_[2048];
  char file_buffer_[16 * 1024];
  ResponseCore core_;
};

}  // namespace ostrel::testing
