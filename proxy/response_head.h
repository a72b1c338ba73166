// Sans-I/O reading of backend response heads: finding the end of a head in a
// buffer, parsing the status line and header fields, and deciding how the
// body is framed. Free of Asio so that a fuzz target can build it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/header_map.h"

namespace ostrel {

// The most bytes one response head (status line and header lines) may use.
inline constexpr std::size_t kMaxResponseHeadBytes = 10485760;

// Looks for the end of a head at the front of `data`: the status line, then
// header lines up to an empty line (lines end in LF, optionally after CR).
// Returns the length of the head including the empty line, or 0 when the head
// is not complete yet. `scan_from` carries progress between calls on a growing
// buffer; start it at 0.
std::size_t FindResponseHeadEnd(std::string_view data, std::size_t& scan_from);

// Fields that decide how a response is framed or relayed: ParseResponseHead
// notes which of them a head has, so that the steps after it look up only
// those (most heads have two of them at most).
inline constexpr unsigned kFieldConnection = 1u << 0;
inline constexpr unsigned kFieldContentLength = 1u << 1;
inline constexpr unsigned kFieldTransferEncoding = 1u << 2;
inline constexpr unsigned kFieldPragma = 1u << 3;
inline constexpr unsigned kFieldUpgrade = 1u << 4;
inline constexpr unsigned kFieldTrailer = 1u << 5;
inline constexpr unsigned kFieldContentEncoding = 1u << 6;
inline constexpr unsigned kAllFramingFields = (1u << 7) - 1;

// A backend response head as read off its connection.
struct BackendResponseHead {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string status_text;  // the reason phrase as sent, possibly empty
  HeaderMap header;
  // The framing fields (kField...) present in `header`: all of them (look everything up)
  // unless ParseResponseHead filled the head.
  unsigned framing_fields = kAllFramingFields;
};

// Parses a complete head as found by FindResponseHeadEnd. Field names are
// stored in canonical form; folded lines are joined with a blank. Notes the
// framing fields met in `out.framing_fields`.
Result<void> ParseResponseHead(std::string_view head, BackendResponseHead& out);

// How a response's body is delimited, and what the response asks of its
// connection.
struct ResponseFraming {
  enum class Kind {
    kNone,        // no body (HEAD, 1xx, 204, 304) or a protocol switch
    kLength,      // `length` bytes
    kChunked,     // chunked transfer coding
    kUntilClose,  // until the backend closes the connection
  };
  Kind kind = Kind::kNone;
  std::int64_t length = 0;
  std::optional<std::int64_t> declared_length;  // what the response reports
  bool close = false;                           // the connection may not carry another exchange
  bool upgrade = false;                         // a 101 that switches protocols
  std::vector<std::string> trailer_names;       // announced, canonical (chunked only)
};

// Decides the framing of a final response (status 101 or 200 and up; also
// usable for 1xx heads) and normalises its header: agreeing Content-Length
// fields become one, Transfer-Encoding is removed (and Content-Length with
// it when chunked), "Pragma: no-cache" adds "Cache-Control: no-cache" when
// the response has no Cache-Control. `head_request` tells whether the request
// was HEAD.
Result<ResponseFraming> PrepareResponseFraming(BackendResponseHead& head, bool head_request);

}  // namespace ostrel
