/*
 * Checks the fields of an HTTP/2 request head one by one and writes them into the Request held by
 * reference. Faults found in AddField are only recorded in flags and bits; Finish turns them into
 * one Outcome and fills in what needs the whole head: protocol version, joined cookies, body
 * length, trailer names and parsed URL. Reset must come before the next head, since flags, cookies
 * and the size count build up across calls. Trailer fields arrive after Finish, so they keep a
 * flag of their own.
 */
#include "server/http2_request.h"

#include <array>
#include <optional>

#include "base/strings.h"
#include "http/http1_parse.h"
#include "server/http2_connection.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

// Fields that only concern one HTTP/1 connection; a request that carries one
// is refused. The first present one, in this order, is named.
constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
// Must keep the order of kConnectionSpecific: bit i of connection_specific_ indexes both arrays.
constexpr std::array<std::string_view, 5> kConnectionSpecificNames = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};

// A field name as HTTP/2 sends it: a token in lower case.
bool IsLowerToken(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!IsTokenChar(u) || (c >= 'A' && c <= 'Z'))
      return false;
  }
  return true;
}

bool IsFieldValue(std::string_view value) {
  for (char c : value) {
    if (c == '\0' || c == '\r' || c == '\n')
      return false;
  }
  return true;
}

}  // namespace

void Http2RequestHead::Reset() {
  list_size_ = 0;
  too_large_ = malformed_ = trailers_malformed_ = regular_seen_ = false;
  has_method_ = has_scheme_ = has_path_ = has_authority_ = false;
  connection_specific_ = 0;
  te_values_ = 0;
  te_bad_ = expects_continue_ = false;
  cookies_.clear();
  content_length_.clear();
  has_content_length_ = false;
}

void Http2RequestHead::AddField(std::string_view name, std::string_view value) {
  // Each field counts 32 bytes of overhead, as HTTP/2 defines the header list size: ":method" with
  // "GET" adds 7 + 3 + 32 = 42. Counting goes on after a malformed field, so such a head can still
  // end as kTooLarge.
  list_size_ += name.size() + value.size() + 32;
  if (list_size_ > Http2Settings::kMaxHeaderListSize)
    too_large_ = true;
  if (too_large_ || malformed_)
    return;
  if (!IsFieldValue(value)) {
    malformed_ = true;
    return;
  }
  if (name.starts_with(':')) {
    // Pseudo-fields come first, each once.
    bool* seen = nullptr;
    if (name == ":method") {
      seen = &has_method_;
      req_.method.assign(value);
      malformed_ = malformed_ || !IsToken(value);
    } else if (name == ":scheme") {
      seen = &has_scheme_;
    } else if (name == ":path") {
      seen = &has_path_;
      req_.target.assign(value);
    } else if (name == ":authority") {
      seen = &has_authority_;
      req_.host.assign(value);
    }
    // Refuses an unknown pseudo-field, a repeated one, or one after a regular field. A repeat has
    // already overwritten the request's value here, which does no harm because Finish then returns
    // kMalformed.
    if (seen == nullptr || *seen || regular_seen_) {
      malformed_ = true;
      return;
    }
    *seen = true;
    return;
  }
  regular_seen_ = true;
  if (!IsLowerToken(name)) {
    malformed_ = true;
    return;
  }
  for (std::size_t i = 0; i < kConnectionSpecific.size(); ++i) {
    if (name == kConnectionSpecific[i]) {
      // "upgrade" is entry 4 and sets bit 16. The field is kept out of the header, and the head
      // stays readable so that Finish can name it.
      connection_specific_ |= 1u << i;
      return;
    }
  }
  if (name == "te") {
    ++te_values_;
    te_bad_ = te_bad_ || !(value.empty() || EqualFoldAscii(value, "trailers"));
  } else if (name == "host") {
    // :authority wins; Host stands in for it when it is missing.
    if (!has_authority_ && req_.host.empty())
      req_.host.assign(value);
    return;
  } else if (name == "cookie") {
    // Cookie pairs may come as separate fields; they are one field again.
    if (!cookies_.empty())
      cookies_.append("; "sv);
    // Fields "a=1" and "b=2" become "a=1; b=2", added to the header by Finish.
    cookies_.append(value);
    return;
  } else if (name == "content-length") {
    // A repeat must match as text: "5" twice passes, "5" then "05" is malformed.
    if (has_content_length_ && content_length_ != value)
      malformed_ = true;
    has_content_length_ = true;
    content_length_.assign(value);
  } else if (name == "expect") {
    expects_continue_ = HasToken(value, "100-continue");
  }
  req_.header.Add(name, value);
}

void Http2RequestHead::AddTrailerField(std::string_view name, std::string_view value) {
  if (!IsLowerToken(name) || !IsFieldValue(value)) {
    trailers_malformed_ = true;
    return;
  }
  req_.trailer.Add(name, value);
}

Http2RequestHead::Outcome Http2RequestHead::Finish(bool end_stream) {
  // Comes first because fields past the limit were dropped; a missing :method would otherwise pass
  // for a malformed head.
  if (too_large_)
    return Outcome::kTooLarge;
  if (malformed_ || !has_method_)
    return Outcome::kMalformed;
  if (req_.method == "CONNECT") {
    if (!has_authority_ || has_scheme_ || has_path_)
      return Outcome::kMalformed;
    // CONNECT carries only :authority, so the host serves as the target parsed below.
    req_.target = req_.host;
  } else {
    if (!has_scheme_ || !has_path_ || req_.target.empty())
      return Outcome::kMalformed;
    if (req_.target[0] != '/' && !(req_.target == "*" && req_.method == "OPTIONS"))
      return Outcome::kMalformed;
  }
  if (connection_specific_ != 0)
    return Outcome::kConnectionSpecific;
  if (te_values_ > 1 || te_bad_)
    return Outcome::kBadTe;

  req_.proto = "HTTP/2.0";
  req_.proto_major = 2;
  req_.proto_minor = 0;
  if (!cookies_.empty())
    req_.header.Add("Cookie", cookies_);
  if (has_content_length_) {
    std::optional<std::int64_t> n = ParseDecimalInt64(content_length_);
    if (!n || *n < 0)
      return Outcome::kMalformed;
    req_.content_length = *n;
  } else {
    // -1 means a body of undeclared length follows.
    req_.content_length = end_stream ? 0 : -1;
  }
  if (end_stream && req_.content_length > 0)
    return Outcome::kMalformed;
  // Names announced for trailer fields, as over HTTP/1.
  req_.header.ForEachValue("Trailer", [&](std::string_view v) {
    ForEachListElement(
        v, [&](std::string_view name) { req_.trailer_names.push_back(CanonicalHeaderKey(name)); });
  });
  // Removed only after its names have been read into trailer_names.
  req_.header.Del("Trailer");
  if (!ParseRequestTarget(req_.method, req_.target, req_.url))
    return Outcome::kMalformed;
  return Outcome::kRequest;
}

// The lowest set bit wins: with bits 1 and 4 set the answer is "Keep-Alive". Empty when no bit is
// set.
std::string_view Http2RequestHead::refused_field() const {
  for (std::size_t i = 0; i < kConnectionSpecificNames.size(); ++i) {
    if (connection_specific_ & (1u << i))
      return kConnectionSpecificNames[i];
  }
  return {};
}

}  // namespace ostrel
