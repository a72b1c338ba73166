// Feeds arbitrary header values to the entity-tag list scanner and the
// precondition evaluation. The input is split at line feeds into the method,
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, Range and
// (when there is a seventh line) If-Range. Beyond memory safety it checks
// the scanner's consistency and that the evaluation only ever honours the
// request's own Range value and answers 304 only to GET and HEAD.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "static/conditional.h"

namespace {

void Check(bool ok) {
  if (!ok)
    std::abort();
}

void CheckList(std::string_view list) {
  bool star = ostrel::EntityTagListHasStar(list);
  if (list.find('*') == std::string_view::npos)
    Check(!star);
  if (ostrel::IsEntityTag(list)) {
    Check(!star);
    std::string with_star(list);
    with_star += ",*";
    Check(ostrel::EntityTagListHasStar(with_star));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() < 7) {
    std::size_t nl = text.find('\n');
    fields.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  for (std::string_view f : fields)
    CheckList(f);
  fields.resize(std::max<std::size_t>(fields.size(), 6));

  ostrel::ConditionalHeaders h;
  h.if_match = fields[1];
  h.if_unmodified_since = fields[2];
  h.if_none_match = fields[3];
  h.if_modified_since = fields[4];
  h.range = fields[5];
  if (fields.size() > 6)
    h.if_range = fields[6];
  const std::string_view method = fields[0];

  for (ostrel::ModTime mtime : {ostrel::ModTime{0, 0}, ostrel::ModTime{1000000000, 500000000},
                                ostrel::ModTime{-1, 999999999}}) {
    ostrel::PreconditionDecision d = ostrel::EvaluatePreconditions(method, h, mtime);
    if (d.outcome == ostrel::PreconditionOutcome::kNotModified)
      Check(method == "GET" || method == "HEAD");
    Check(d.range.empty() || (d.range.data() == h.range.data() && d.range == h.range));
    if (d.outcome != ostrel::PreconditionOutcome::kServe)
      Check(d.range.empty());
    if (mtime.IsUnset())
      Check(ostrel::LastModifiedText(mtime).empty());
  }
  return 0;
}
