// gzip-encoded backend bodies: compressed bytes arrive in pieces of one
// size and decoded bytes are taken out in pieces of another, as the
// transport does; the decoder must fail cleanly on any input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proxy/gzip_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  std::size_t step = data[0] % 64 + 1;
  std::vector<char> out(data[1] % 128 + 1);
  const char* input = reinterpret_cast<const char*>(data) + 2;
  std::size_t left = size - 2;
  ostrel::GzipDecoder decoder;
  if (!decoder.Init())
    return 0;
  // A small body may decode to a great deal: enough is enough.
  std::size_t decoded = 0;
  while (decoded < (1u << 20)) {
    ostrel::Result<std::size_t> n = decoder.Decode(out);
    if (!n)
      return 0;
    decoded += *n;
    if (*n > 0)
      continue;
    if (left == 0) {
      (void)decoder.Finish();
      return 0;
    }
    std::span<char> space = decoder.InputSpace();
    std::size_t take = std::min({step, left, space.size()});
    std::memcpy(space.data(), input, take);
    decoder.Filled(take);
    input += take;
    left -= take;
  }
  return 0;
}
