// The chunked decoder shared by request bodies and backend responses: the
// first byte picks how the input is cut into reads; every cut must decode to
// the same body, trailers and verdict as reading everything at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.h"

namespace {

struct Outcome {
  bool ok = false;
  bool done = false;
  std::string body;
  std::string trailers;
};

Outcome Decode(std::string_view input, std::size_t step) {
  ostrel::ChunkedDecoder decoder(64, 64);
  ostrel::HeaderMap trailers;
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  for (;;) {
    ostrel::Result<ostrel::ChunkedDecoder::Progress> p = decoder.Advance(buffered, &trailers);
    if (!p)
      return out;
    buffered.erase(0, p->consumed);
    if (decoder.done())
      break;
    std::size_t n = std::min<std::uint64_t>(decoder.data_pending(), buffered.size());
    if (n > 0) {
      out.body.append(buffered, 0, n);
      buffered.erase(0, n);
      decoder.ConsumeData(n);
      continue;
    }
    if (fed == input.size()) {
      out.ok = true;  // ran out of input without an error
      return out;
    }
    std::size_t take = std::min(step, input.size() - fed);
    buffered.append(input.substr(fed, take));
    fed += take;
  }
  out.ok = true;
  out.done = true;
  for (const auto& f : trailers.fields()) {
    out.trailers.append(f.name);
    out.trailers.push_back(':');
    out.trailers.append(f.value);
    out.trailers.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t step = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome all = Decode(input, input.size() + 1);
  Outcome pieces = Decode(input, step);
  if (all.ok != pieces.ok || all.done != pieces.done || all.body != pieces.body ||
      all.trailers != pieces.trailers) {
    __builtin_trap();
  }
  return 0;
}
