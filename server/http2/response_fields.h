// The field list of an answer's head, interim head or trailers as nghttp2
// takes it: connection-specific fields left out, the fields the server adds
// at the end. nghttp2 copies every name and value when the list is
// submitted and lower-cases the names it copies, so the list points into
// the handler's map, and only the values made here are stored here.
#pragma once

#include <nghttp2/nghttp2.h>

#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"
#include "server/response_core.h"

namespace ostrel {

class Http2FieldList {
 public:
  // Builds the list: with `status` (0 for trailers) first, then `fields`,
  // then what `head` (the final head only) adds. An `interim` head carries
  // no Content-Length. The list points into `fields` and stays valid until
  // the next Build or a change to `fields`.
  void Build(int status, const HeaderMap* fields, const ResponseHead* head, bool interim);

  const nghttp2_nv* data() const { return nva_.data(); }
  std::size_t size() const { return nva_.size(); }

 private:
  void Add(std::string_view name, std::string_view value, std::uint8_t flags);

  std::vector<nghttp2_nv> nva_;
  char status_[3];
  char length_[20];
  // Values that had line breaks, with blanks in their place (a list: its
  // strings stay where they are as more are added, and it holds no memory
  // while empty).
  std::forward_list<std::string> cleaned_;
};

}  // namespace ostrel
