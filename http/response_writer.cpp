/*
 * Supplies the parts of answering that need only the writer's virtual methods: copying a file
 * range through a buffer, and sending a short text error.
 */
#include "http/response_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/read_file.h"

namespace ostrel {

asio::awaitable<Result<std::int64_t>> ResponseWriter::WriteFileRange(int fd, std::int64_t offset,
                                                                     std::int64_t length) {
  constexpr std::size_t kChunk = 32 * 1024;
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(kChunk, length)));
  std::int64_t done = 0;
  while (done < length) {
    // A length of 70000 is asked for as 32768, 32768 and 4464 bytes when each read is full.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), length - done));
    Result<std::size_t> n = PreadSome(fd, buf.data(), want, offset + done);
    if (!n)
      co_return n.error();
    Result<std::size_t> w = co_await WriteBody(std::span<const char>(buf.data(), *n));
    if (!w)
      co_return w.error();
    // Advances by what was read, not by what was wanted, so after a short read the next one
    // continues at the right offset.
    done += static_cast<std::int64_t>(*n);
  }
  co_return done;
}

asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.Header();
  // A length set earlier by the handler would describe another body. All header changes come
  // before WriteStatus, which fixes the fields sent.
  h.Del("Content-Length");
  h.SetCanonical("Content-Type", "text/plain; charset=utf-8");
  h.SetCanonical("X-Content-Type-Options", "nosniff");
  co_await w.WriteStatus(status);
  // At most 255 bytes of message and the line feed make 256, which fits the array.
  if (message.size() < 256) {
    // The usual short text, composed without an allocation.
    char body[257];
    std::memcpy(body, message.data(), message.size());
    body[message.size()] = '\n';
    (void)co_await w.WriteBody(std::span<const char>(body, message.size() + 1));
    co_return;
  }
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)co_await w.WriteBody(std::string_view(body));
}

}  // namespace ostrel
