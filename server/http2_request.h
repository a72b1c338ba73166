// The request head of an HTTP/2 stream: its fields checked and gathered
// into the shared request model as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace ostrel {

class Http2RequestHead {
 public:
  // What the head amounts to once it is complete.
  enum class Outcome {
    kRequest,             // a request for the route table
    kMalformed,           // the stream is reset with PROTOCOL_ERROR
    kTooLarge,            // answered 431
    kConnectionSpecific,  // answered 400, naming refused_field()
    kBadTe,               // answered 400
  };

  explicit Http2RequestHead(Request& request) : req_(request) {}
  // Forgets the head for the next request (the request is cleared apart).
  void Reset();

  // One field of the head, in the order received (names as sent: an
  // upper-case letter makes the request malformed).
  void AddField(std::string_view name, std::string_view value);
  // One trailer field, after the body.
  void AddTrailerField(std::string_view name, std::string_view value);
  // Completes the model after the last field. `end_stream`: the HEADERS
  // frame ended the stream, so there is no body.
  Outcome Finish(bool end_stream);

  // The canonical name of the first connection-specific field, in the fixed
  // order Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
  // Upgrade.
  std::string_view refused_field() const;
  bool expects_continue() const { return expects_continue_; }
  bool trailers_malformed() const { return trailers_malformed_; }
  // The declared length, or -1.
  std::int64_t content_length() const { return req_.content_length; }

 private:
  Request& req_;
  std::size_t list_size_ = 0;
  bool too_large_ = false;
  bool malformed_ = false;
  bool trailers_malformed_ = false;
  bool regular_seen_ = false;
  bool has_method_ = false, has_scheme_ = false, has_path_ = false, has_authority_ = false;
  unsigned connection_specific_ = 0;
  int te_values_ = 0;
  bool te_bad_ = false;
  bool expects_continue_ = false;
  std::string cookies_;
  std::string content_length_;
  bool has_content_length_ = false;
};

}  // namespace ostrel
