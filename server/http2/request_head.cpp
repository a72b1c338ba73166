#include "server/http2/request_head.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"
#include "http/request_syntax.h"
#include "server/http2/settings.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

// Fields that only concern one HTTP/1 connection; a request that carries one
// is refused. The first present one, in this order, is named.
constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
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

// What a field value amounts to.
enum class ValueCheck {
  kFine,
  // HTTP/2 forbids it (RFC 9113, section 8.2.1): it holds NUL, CR or LF, or
  // starts or ends with a blank or a tab. The request is malformed.
  kMalformed,
  // It holds another control byte but the tab, which the HTTP/1 reader
  // refuses.
  kRefused,
};

ValueCheck CheckValue(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back())))
    return ValueCheck::kMalformed;
  if (IsFieldValueText(value))
    return ValueCheck::kFine;
  bool line_break = value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
  return line_break ? ValueCheck::kMalformed : ValueCheck::kRefused;
}

// The size HPACK counts for a field.
std::size_t FieldSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// Names and values shorter than this are copied for every field: sharing
// them would save less than it costs to look them up.
constexpr std::size_t kShareFrom = 64;
// At most this many stored names and values are kept for sharing. An HPACK
// table of 4096 bytes holds at most 42 entries of a name or value this long.
constexpr std::size_t kMaxShared = 48;

}  // namespace

void Http2RequestHead::Reset() {
  list_size_ = trailer_size_ = 0;
  too_large_ = malformed_ = trailers_malformed_ = regular_seen_ = false;
  has_method_ = has_scheme_ = has_path_ = has_authority_ = false;
  connection_specific_ = 0;
  te_values_ = 0;
  te_bad_ = expects_continue_ = value_refused_ = host_refused_ = false;
  host_fields_ = 0;
  bad_request_ = HeadError::kNone;
  cookies_.clear();
  content_length_.clear();
  has_content_length_ = false;
  shared_.clear();
  shared_turn_ = 0;
  in_trailers_ = false;
}

std::size_t Http2RequestHead::field_bytes() const {
  constexpr std::size_t kLimit = Http2Settings::kMaxHeaderListSize;
  return std::min(list_size_, kLimit + 1) + std::min(trailer_size_, kLimit + 1);
}

std::string_view Http2RequestHead::Shared(HeaderMap& map, const void* key, std::string_view text,
                                          bool is_name) {
  if (key == nullptr || text.size() < kShareFrom)
    return is_name ? map.StoreName(text) : map.StoreValue(text);
  for (SharedText& s : shared_) {
    // The key is a hint (the decoder may reuse the storage of bytes it let
    // go): the bytes decide.
    if (s.key == key && s.is_name == is_name &&
        (is_name ? EqualFoldAscii(s.stored, text) : s.stored == text)) {
      s.reused = true;
      return s.stored;
    }
  }
  std::string_view stored = is_name ? map.StoreName(text) : map.StoreValue(text);
  SharedText entry{key, stored, is_name, false};
  if (shared_.size() < kMaxShared) {
    shared_.push_back(entry);
    return stored;
  }
  // Full: the oldest entry not yet reused makes room, so that bytes seen
  // once cannot push out the ones referred to again and again.
  for (std::size_t i = 0; i < shared_.size(); ++i) {
    std::size_t at = (shared_turn_ + i) % shared_.size();
    if (!shared_[at].reused) {
      shared_[at] = entry;
      shared_turn_ = at + 1;
      break;
    }
  }
  return stored;
}

void Http2RequestHead::Store(HeaderMap& map, std::string_view name, std::string_view value,
                             FieldKeys keys) {
  if (name.size() < kShareFrom && value.size() < kShareFrom) {
    map.Add(name, value);
    return;
  }
  std::string_view stored_name = Shared(map, keys.name, name, true);
  map.AddStored(stored_name, Shared(map, keys.value, value, false));
}

void Http2RequestHead::AddField(std::string_view name, std::string_view value, FieldKeys keys) {
  list_size_ += FieldSize(name, value);
  if (list_size_ > Http2Settings::kMaxHeaderListSize)
    too_large_ = true;
  if (too_large_ || malformed_)
    return;
  ValueCheck check = CheckValue(value);
  if (check == ValueCheck::kMalformed) {
    malformed_ = true;
    return;
  }
  value_refused_ = value_refused_ || check == ValueCheck::kRefused;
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
      host_refused_ = host_refused_ || !IsHostValue(value);
    }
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
      connection_specific_ |= 1u << i;
      return;
    }
  }
  if (name == "te") {
    ++te_values_;
    te_bad_ = te_bad_ || !(value.empty() || EqualFoldAscii(value, "trailers"));
  } else if (name == "host") {
    // :authority wins; Host stands in for it when it is missing.
    ++host_fields_;
    host_refused_ = host_refused_ || !IsHostValue(value);
    if (!has_authority_ && req_.host.empty())
      req_.host.assign(value);
    return;
  } else if (name == "cookie") {
    // Cookie pairs may come as separate fields; they are one field again.
    if (!cookies_.empty())
      cookies_.append("; "sv);
    cookies_.append(value);
    return;
  } else if (name == "content-length") {
    if (has_content_length_ && content_length_ != value)
      malformed_ = true;
    has_content_length_ = true;
    content_length_.assign(value);
  } else if (name == "expect") {
    expects_continue_ = HasToken(value, "100-continue");
  }
  Store(req_.header, name, value, keys);
}

void Http2RequestHead::AddTrailerField(std::string_view name, std::string_view value,
                                       FieldKeys keys) {
  if (!in_trailers_) {
    // What is shared from here on is stored in the trailer map.
    in_trailers_ = true;
    shared_.clear();
  }
  trailer_size_ += FieldSize(name, value);
  if (trailers_malformed_)
    return;
  if (trailer_size_ > Http2Settings::kMaxHeaderListSize || !IsLowerToken(name) ||
      CheckValue(value) != ValueCheck::kFine) {
    trailers_malformed_ = true;
    return;
  }
  Store(req_.trailer, name, value, keys);
}

Http2RequestHead::Outcome Http2RequestHead::Finish(bool end_stream) {
  if (too_large_)
    return Outcome::kTooLarge;
  if (malformed_ || !has_method_)
    return Outcome::kMalformed;
  if (req_.method == "CONNECT") {
    if (!has_authority_ || has_scheme_ || has_path_)
      return Outcome::kMalformed;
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
    req_.content_length = end_stream ? 0 : -1;
  }
  if (end_stream && req_.content_length > 0)
    return Outcome::kMalformed;
  // What the HTTP/1 reader refuses, answered as it answers: the request
  // could not be passed on as HTTP/1.1.
  auto refuse = [this](HeadError error) {
    bad_request_ = error;
    return Outcome::kBadRequest;
  };
  if (value_refused_ || host_fields_ > 1)
    return refuse(HeadError::kMalformed);
  // Names announced for trailer fields, as over HTTP/1.
  req_.header.ForEachValue("Trailer", [&](std::string_view v) {
    ForEachListElement(
        v, [&](std::string_view name) { req_.trailer_names.push_back(CanonicalHeaderKey(name)); });
  });
  req_.header.Del("Trailer");
  if (!ParseRequestTarget(req_.method, req_.target, req_.url))
    return refuse(HeadError::kMalformed);
  if (host_refused_)
    return refuse(HeadError::kMalformedHost);
  return Outcome::kRequest;
}

std::string_view Http2RequestHead::refused_field() const {
  for (std::size_t i = 0; i < kConnectionSpecificNames.size(); ++i) {
    if (connection_specific_ & (1u << i))
      return kConnectionSpecificNames[i];
  }
  return {};
}

}  // namespace ostrel
