// The request head of an HTTP/2 stream: its fields checked and gathered
// into the shared request model as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1_parse.h"
#include "http/request.h"

namespace ostrel {

// Where the decoder keeps a field's name and value: the same key for the
// same bytes referred to again (an entry of the HPACK table), none for
// bytes that come once. A name or value referred to many times under one
// key is stored once per request.
struct Http2FieldKeys {
  const void* name = nullptr;
  const void* value = nullptr;
};

class Http2RequestHead {
 public:
  // What the head amounts to once it is complete.
  enum class Outcome {
    kRequest,             // a request for the route table
    kMalformed,           // the stream is reset with PROTOCOL_ERROR
    kTooLarge,            // answered 431
    kConnectionSpecific,  // answered 400, naming refused_field()
    kBadTe,               // answered 400
    kBadRequest,          // answered as the HTTP/1 reader answers bad_request()
  };

  using FieldKeys = Http2FieldKeys;

  explicit Http2RequestHead(Request& request) : req_(request) {}
  // Forgets the head for the next request (the request is cleared apart).
  void Reset();

  // One field of the head, in the order received (names as sent: an
  // upper-case letter makes the request malformed).
  void AddField(std::string_view name, std::string_view value, FieldKeys keys = {});
  // One trailer field, after the body.
  void AddTrailerField(std::string_view name, std::string_view value, FieldKeys keys = {});
  // Completes the model after the last field. `end_stream`: the HEADERS
  // frame ended the stream, so there is no body.
  Outcome Finish(bool end_stream);

  // The canonical name of the first connection-specific field, in the fixed
  // order Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
  // Upgrade.
  std::string_view refused_field() const;
  // Why a kBadRequest head was refused.
  HeadError bad_request() const { return bad_request_; }
  bool expects_continue() const { return expects_continue_; }
  bool trailers_malformed() const { return trailers_malformed_; }
  // The declared length, or -1.
  std::int64_t content_length() const { return req_.content_length; }
  // The size of the head and the trailers as HPACK counts it (every name
  // and value, plus 32 a field); neither counts past its limit.
  std::size_t field_bytes() const;

 private:
  // Adds a field to `map`, with a name and value that came before under the
  // same keys taken from where they were stored.
  void Store(HeaderMap& map, std::string_view name, std::string_view value, FieldKeys keys);
  // `text` as stored in `map`: the copy made for `key` before, or a new one.
  std::string_view Shared(HeaderMap& map, const void* key, std::string_view text, bool is_name);

  // A name or value stored once and shared by the fields that refer to it.
  struct SharedText {
    const void* key;
    std::string_view stored;
    bool is_name;
    bool reused;  // referred to again: kept while the head lasts
  };

  Request& req_;
  std::size_t list_size_ = 0;
  std::size_t trailer_size_ = 0;
  bool too_large_ = false;
  bool malformed_ = false;
  bool trailers_malformed_ = false;
  bool regular_seen_ = false;
  bool has_method_ = false, has_scheme_ = false, has_path_ = false, has_authority_ = false;
  unsigned connection_specific_ = 0;
  int te_values_ = 0;
  bool te_bad_ = false;
  bool expects_continue_ = false;
  bool value_refused_ = false;  // a control byte HTTP/1 refuses
  int host_fields_ = 0;
  bool host_refused_ = false;
  HeadError bad_request_ = HeadError::kNone;
  std::string cookies_;
  std::string content_length_;
  bool has_content_length_ = false;
  std::vector<SharedText> shared_;
  std::size_t shared_turn_ = 0;  // where the next eviction looks first
  bool in_trailers_ = false;
};

}  // namespace ostrel
