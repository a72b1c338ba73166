// The checks on an HTTP/2 request head: fields given as lines "name:value"
// (a leading ':' makes a pseudo-field), a blank line before trailer fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_syntax.h"
#include "server/http2/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::Http2RequestHead;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrel::Request request;
  Http2RequestHead head(request);
  bool trailers = false;
  bool end_stream = !input.empty() && input[0] == '!';
  while (!input.empty()) {
    std::size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    if (line.empty()) {
      trailers = true;
      continue;
    }
    std::size_t colon = line.find(':', 1);
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // Keys from a few slots, so that long names and values are shared, and
    // a key sometimes comes back with other bytes.
    static const char slots[4] = {};
    ostrel::Http2FieldKeys keys{&slots[name.size() % 4], &slots[value.size() % 4]};
    if (trailers) {
      head.AddTrailerField(name, value, keys);
    } else {
      head.AddField(name, value, keys);
    }
  }
  Http2RequestHead::Outcome outcome = head.Finish(end_stream);
  if (outcome == Http2RequestHead::Outcome::kRequest) {
    // A request for the route table never carries what HTTP/2 refuses.
    for (std::string_view name :
         {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host"}) {
      if (request.header.Has(name))
        __builtin_trap();
    }
    if (request.method.empty() || request.proto != "HTTP/2.0")
      __builtin_trap();
    if (end_stream && request.content_length > 0)
      __builtin_trap();
    // Nothing that HTTP/1.1 could not carry to a backend.
    if (!ostrel::IsTargetText(request.target) || !ostrel::IsHostValue(request.host))
      __builtin_trap();
    for (const ostrel::HeaderMap::Field& f : request.header.fields()) {
      if (!ostrel::IsFieldValueText(f.value))
        __builtin_trap();
    }
  }
  if (outcome == Http2RequestHead::Outcome::kConnectionSpecific && head.refused_field().empty())
    __builtin_trap();
  return 0;
}
