/*
 * Records in plain members what ResponseCore sends, so a test can inspect the answer after the
 * handler has run. The object is its own core's framer: the handler writes to the core, which
 * calls back into the overrides here. Setting fail_writes makes them stop recording heads, bodies
 * and ends.
 */
#include "tests/support/memory_writer.h"

#include "tests/support/transport_helpers.h"

namespace ostrel::testing {

MemoryResponse::MemoryResponse(RequestContext& context, bool head_request)
    : core_(std::span<char>(buffer_, sizeof buffer_), *this) {
  core_.Start(head_request, &context);
}

asio::awaitable<void> MemoryResponse::Finish() {
  // A taken-over connection is the handler's, as it is for a connection.
  if (!core_.taken_over())
    (void)co_await core_.Finish();
}

asio::awaitable<void> MemoryResponse::SendInterim(int code, const HeaderMap& fields) {
  interim.push_back(std::to_string(code) + " " + DumpHeader(fields));
  co_return;
}

bool MemoryResponse::TrySendHead(const ResponseHead& h, std::string_view) {
  // Nothing is recorded after a failure, so `status` stays 0 if the head had not gone out.
  if (failed())
    return true;
  events.push_back("head");
  status = h.status;
  // Fields the core decided to drop are left out, so `head` holds the handler's fields as a client
  // would get them.
  for (const HeaderMap::Field& f : h.fields->fields()) {
    if ((h.drop_content_length && f.name == "Content-Length") ||
        (h.drop_content_type && f.name == "Content-Type") ||
        (h.drop_transfer_encoding && f.name == "Transfer-Encoding"))
      continue;
    head.AddCanonical(f.name, f.value);
  }
  // Otherwise auto_length keeps its -1, which differs from an automatic length of 0.
  if (h.auto_length)
    auto_length = h.length;
  sniffed_type = h.content_type;
  return true;
}

bool MemoryResponse::TrySendBody(std::string_view bytes) {
  if (failed())
    return false;
  events.push_back("body " + std::to_string(bytes.size()));
  body.append(bytes);
  return true;
}

asio::awaitable<bool> MemoryResponse::FinishHead(std::string_view) {
  co_return !failed();
}

asio::awaitable<bool> MemoryResponse::SendBody(std::string_view bytes) {
  co_return TrySendBody(bytes);
}

asio::awaitable<bool> MemoryResponse::FinishEnd() {
  co_return false;
}

asio::awaitable<Result<std::int64_t>> MemoryResponse::SendFile(int, std::int64_t, std::int64_t) {
  co_return Error(ErrorKind::kNotSupported, "files go through the core's buffer here");
}

asio::awaitable<bool> MemoryResponse::Push() {
  // Unlike the other events, a push is noted even when writes fail.
  events.push_back("push");
  co_return !failed();
}

bool MemoryResponse::TryEnd(const HeaderMap& t) {
  if (failed())
    return false;
  events.push_back("end");
  trailers = t;
  ended = true;
  return true;
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> MemoryResponse::TakeOver() {
  if (!take_over)
    co_return TakeOverNotSupported();
  // The move leaves take_over null, so a second take-over is answered as not supported.
  co_return std::move(take_over);
}

}  // namespace ostrel::testing
