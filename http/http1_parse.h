// Sans-I/O parsing of HTTP/1.x request heads: finding the end of the head in
// a buffer, and turning a complete head into a Request with the server's own
// answers for malformed input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace ostrel {

// The head limit, and the read limit that adds one read buffer to it.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;
inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kHeadReadLimit = kMaxHeadBytes + kReadBufferSize;

// Why a head was refused; each maps to one of the server's own answers.
enum class HeadError {
  kNone,
  kMalformed,            // 400, no detail
  kMissingHost,          // 400 "missing required Host header"
  kMalformedHost,        // 400 "malformed Host header"
  kInvalidHeaderName,    // 400 "invalid header name"
  kUnsupportedTransfer,  // 501
  kUnsupportedVersion,   // 505 "unsupported protocol version"
  kTooLarge,             // 431
};

// The exact bytes of the server's own answer for `error`.
std::string EarlyAnswer(HeadError error);
// The status code and the body of that answer, for a protocol that frames
// the answer itself.
int EarlyAnswerCode(HeadError error);
std::string EarlyAnswerBody(HeadError error);

// Scans `buf` for the empty line that ends a head, starting at `from` (a
// position the caller already scanned up to). Returns the length of the head
// including that empty line, or npos; in that case `from` is updated.
std::size_t FindHeadEnd(std::string_view buf, std::size_t& from);

// Facts about the head that the connection needs besides the Request.
struct HeadInfo {
  bool expect_continue = false;     // "Expect: 100-continue" to honour
  bool expect_other = false;        // an "Expect" value other than 100-continue: 417
  bool read_until_close = false;    // empty Content-Length on a closing request
  bool length_and_chunked = false;  // both framings were given (smuggling attempt)
};

// Parses a complete head (as found by FindHeadEnd) into `req`, which must be
// cleared. Views into `head` are copied; nothing refers to it afterwards.
HeadError ParseRequestHead(std::string_view head, Request& req, HeadInfo& info);

// Parses the request target into `url` following the rules for `method`.
// Returns false when the target is malformed.
bool ParseRequestTarget(std::string_view method, std::string_view target, Url& url);

}  // namespace ostrel
