// The field list of an answer's head, interim head or trailers as nghttp2
// takes it: names in lower case, connection-specific fields left out.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "http/header_map.h"
#include "server/response_core.h"

namespace ostrel {

class Http2FieldList {
 public:
  // Builds the list: with `status` (0 for trailers) first, then `fields`,
  // then what `head` (the final head only) adds. An `interim` head carries
  // no Content-Length. The list stays valid until the next Build.
  void Build(int status, const HeaderMap* fields, const ResponseHead* head, bool interim);

  const nghttp2_nv* data() const { return nva_.data(); }
  std::size_t size() const { return nva_.size(); }

 private:
  std::vector<nghttp2_nv> nva_;
  std::string store_;  // the names (lower case) and values nva_ points to
};

}  // namespace ostrel
