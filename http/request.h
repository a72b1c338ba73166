// The request model shared by HTTP/1.x and HTTP/2: what the front server
// parsed, and the body stream a handler reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "http/header_map.h"

namespace ostrel {

class BodyReader;
class RequestContext;

// The request target as a URL.
struct Url {
  std::string scheme;    // only for an absolute-form target
  std::string host;      // authority of an absolute-form target, or a CONNECT authority
  std::string path;      // percent-decoded
  std::string raw_path;  // the path as escaped on the wire, when that differs from EscapePath(path)
  std::string raw_query;  // after "?", exactly as received

  // The path in escaped form: raw_path when it is a valid encoding of path,
  // otherwise path escaped anew.
  std::string EscapedPath() const;
  void Clear();
};

// Escapes a decoded path: every byte except ASCII letters, digits and
// "-_.~$&+,/:;=@" becomes "%" and two upper-case hex digits.
std::string EscapePath(std::string_view path);
void AppendEscapedPath(std::string& out, std::string_view path);
// Whether escaping leaves every byte of `path` as it is (so a received path
// like it needs no decoding either).
bool IsPlainPath(std::string_view path);

// Whether `raw` holds only path characters and valid escapes and decodes
// to `decoded`.
bool IsValidEscapedPath(std::string_view raw, std::string_view decoded);

// TLS facts a handler may look at (filled when TLS is on).
struct TlsState {
  std::uint16_t version = 0;       // e.g. 0x0303 for TLS 1.2
  std::uint16_t cipher_suite = 0;  // IANA code
  std::string negotiated_protocol;
};

// A request's read sequence number when it is unknown: no shared lookup
// serves it.
inline constexpr std::uint64_t kUnknownReadSequence = UINT64_MAX;

struct Request {
  std::string method;
  std::string target;  // exactly as on the request line
  Url url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  HeaderMap header;  // "Host" is kept apart, in `host`
  std::string host;
  std::int64_t content_length = 0;  // -1: not given; 0: no body
  bool chunked = false;             // transfer coding "chunked"
  bool close = false;               // the client asked to close the connection
  BodyReader* body = nullptr;       // never null while a handler runs
  // For a chunked body: the names announced in "Trailer" (canonical), and
  // the trailer fields, filled once the body has been read to its end.
  std::vector<std::string> trailer_names;
  HeaderMap trailer;
  std::string remote_addr;  // host:port, IPv6 in brackets
  const TlsState* tls = nullptr;
  RequestContext* context = nullptr;
  // The shard's read sequence number (net/read_sequence.h) when the head was
  // complete: every byte of the head had been read by then, so a file lookup
  // made while the sequence stood at this number or later is one made during
  // the request's life, and may serve it.
  std::uint64_t read_sequence = kUnknownReadSequence;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  // Forgets the request but keeps allocated capacity for the next one.
  void Clear();
  // Bytes of storage the request holds, used or not (roughly).
  std::size_t capacity_bytes() const;
};

}  // namespace ostrel
