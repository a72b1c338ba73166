// Backend response heads: the end-of-head search over a growing buffer must
// agree with a search over the whole input, and every complete head either
// parses or fails with an error; parsed heads go through the framing rules,
// which must decide the same with and without the parser's note of which
// framing fields the head has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the size of the pieces the input arrives in.
  std::size_t step = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t whole_scan = 0;
  std::size_t whole = ostrel::FindResponseHeadEnd(input, whole_scan);
  std::size_t scan = 0;
  std::size_t found = 0;
  for (std::size_t have = 0; have < input.size() && found == 0;) {
    have = std::min(input.size(), have + step);
    found = ostrel::FindResponseHeadEnd(input.substr(0, have), scan);
    if (scan > have)
      std::abort();
  }
  if (found != whole)
    std::abort();
  if (whole == 0)
    return 0;

  ostrel::BackendResponseHead head;
  ostrel::Result<void> parsed = ostrel::ParseResponseHead(input.substr(0, whole), head);
  if (!parsed)
    return 0;
  if (head.status < 0 || head.status > 999)
    std::abort();
  const ostrel::BackendResponseHead copy = head;
  for (bool head_request : {false, true}) {
    ostrel::BackendResponseHead h = copy;
    ostrel::Result<ostrel::ResponseFraming> f = ostrel::PrepareResponseFraming(h, head_request);
    if (f && f->kind == ostrel::ResponseFraming::Kind::kLength && f->length < 0)
      std::abort();
    ostrel::BackendResponseHead unnoted = copy;
    unnoted.framing_fields = ostrel::kAllFramingFields;
    ostrel::Result<ostrel::ResponseFraming> g =
        ostrel::PrepareResponseFraming(unnoted, head_request);
    if (f.ok() != g.ok())
      std::abort();
    if (!f.ok()) {
      if (f.error().text() != g.error().text())
        std::abort();
      continue;
    }
    auto fields = [](const ostrel::HeaderMap& m) {
      std::vector<std::pair<std::string_view, std::string_view>> out;
      for (const auto& field : m.fields())
        out.emplace_back(field.name, field.value);
      return out;
    };
    if (f->kind != g->kind || f->length != g->length || f->declared_length != g->declared_length ||
        f->close != g->close || f->upgrade != g->upgrade || f->trailer_names != g->trailer_names ||
        fields(h.header) != fields(unnoted.header)) {
      std::abort();
    }
  }
  return 0;
}
