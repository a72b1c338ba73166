// Sans-I/O decoder of the chunked transfer coding (RFC 9112, section 7.1),
// shared by request bodies and backend responses. The caller keeps the bytes
// in its own buffer; the decoder reads framing from the front of it and tells
// how many of the following bytes are body data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"

namespace ostrel {

inline constexpr std::string_view kMalformedChunkedText = "malformed chunked encoding";
inline constexpr std::string_view kLongTrailerText =
    "http: suspiciously long trailer after chunked body";

class ChunkedDecoder {
 public:
  // `max_line` bounds a chunk-size line and `max_trailer` the trailer section;
  // both are the caller's buffer size.
  explicit ChunkedDecoder(std::size_t max_line = 4096, std::size_t max_trailer = 4096)
      : max_line_(max_line), max_trailer_(max_trailer) {}

  struct Progress {
    std::size_t consumed = 0;  // framing bytes to drop from the front of the input
    bool need_more = false;    // the input ends inside framing: read more
  };

  // Reads framing from the front of `input` until body data is due, more
  // input is needed, or the body has ended. After it returns, data_pending()
  // bytes of body data may follow the consumed framing. Trailer fields are
  // added to `trailers` when the trailer section has been read.
  Result<Progress> Advance(std::string_view input, HeaderMap* trailers);

  // Body bytes still due in the current chunk (0 outside chunk data).
  std::uint64_t data_pending() const { return state_ == State::kData ? remaining_ : 0; }
  // Marks `n` <= data_pending() body bytes as delivered.
  void ConsumeData(std::size_t n);

  bool done() const { return state_ == State::kDone; }
  void Reset() {
    state_ = State::kSize;
    remaining_ = 0;
    trailer_bytes_ = 0;
  }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  std::size_t max_line_;
  std::size_t max_trailer_;
  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace ostrel
