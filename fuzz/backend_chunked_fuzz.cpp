// Chunked backend bodies: the input arrives in pieces into a bounded buffer,
// the way the transport reads a response body; the decoder must never report
// more data or framing than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t step = data[0] % 32 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t kBuffer = 4096;
  // Small limits so that the fuzzer reaches them.
  ostrel::ChunkedDecoder decoder(64, 256);
  ostrel::HeaderMap trailers;
  std::string buffer;
  std::size_t fed = 0;
  std::size_t body = 0;
  for (;;) {
    if (decoder.data_pending() > 0) {
      std::size_t n = std::min<std::uint64_t>(decoder.data_pending(), buffer.size());
      if (n == 0) {
        if (fed == input.size())
          return 0;  // cut short
        std::size_t take = std::min(step, input.size() - fed);
        buffer.append(input.substr(fed, take));
        fed += take;
        continue;
      }
      decoder.ConsumeData(n);
      buffer.erase(0, n);
      body += n;
      continue;
    }
    ostrel::Result<ostrel::ChunkedDecoder::Progress> p = decoder.Advance(buffer, &trailers);
    if (!p)
      return 0;
    if (p->consumed > buffer.size())
      std::abort();
    buffer.erase(0, p->consumed);
    if (decoder.done())
      break;
    if (decoder.data_pending() > 0)
      continue;
    if (!p->need_more)
      std::abort();  // neither data, end, nor a wish for more
    if (fed == input.size())
      return 0;
    if (buffer.size() >= kBuffer)
      return 0;  // the transport's buffer would be full
    std::size_t take = std::min(step, input.size() - fed);
    buffer.append(input.substr(fed, take));
    fed += take;
  }
  if (body > input.size())
    std::abort();
  return 0;
}
