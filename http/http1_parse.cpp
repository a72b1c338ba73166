/*
 * Turns the bytes of an HTTP/1 request head into a Request, and turns a refused head into a short
 * plain-text answer. FindHeadEnd tells how long the head is once all of it has arrived, and
 * ParseRequestHead then reads the request line, stores the fields and derives host, connection
 * handling and body framing from them. While fields are stored, their names are noted in a small
 * tally, so later steps run only for fields that are present. A HeadError carries the outcome, and
 * the EarlyAnswer functions share one mapping from it to code and text.
 */
#include "http/http1_parse.h"

#include <cstring>

#include "base/strings.h"
#include "http/reason_phrase.h"
#include "http/request_syntax.h"

namespace ostrel {

using namespace std::string_view_literals;
namespace {

bool IsCtl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Sets path, raw_path and raw_query from the path-and-query part of a target.
bool SetPathAndQuery(std::string_view rest, Url& url) {
  // The query is split off first and stored as it came, still escaped. It is already set if
  // decoding the path then fails, so `url` is not to be used after a false return.
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos)
    url.raw_query.assign(rest.substr(q + 1));
  if (IsPlainPath(raw_path)) {  // the usual case: nothing escaped
    url.path.assign(raw_path);
    return true;
  }
  if (!PercentDecode(raw_path, url.path))
    return false;
  // Keep the escaped form only when it is not what escaping the decoded path
  // would give back.
  std::string escaped;
  escaped.reserve(url.path.size());
  AppendEscapedPath(escaped, url.path);
  if (escaped != raw_path)
    url.raw_path.assign(raw_path);
  return true;
}

// An authority: optional userinfo "@", then host (a bracketed IPv6 literal or
// a reg-name), then an optional ":" and digits.
bool ParseAuthority(std::string_view authority, std::string& host_out) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : authority) {
    if (IsCtl(static_cast<unsigned char>(c)) || c == ' ')
      return false;
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos)
      return false;
    // Only a port may follow the closing bracket, so "[::1]:80" passes and "[::1]x" does not.
    std::string_view after = host.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return false;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos)
      port = host.substr(colon + 1);
    if (host.substr(0, colon == std::string_view::npos ? host.size() : colon).find_first_of("[]") !=
        std::string_view::npos) {
      return false;
    }
  }
  // An empty port passes this loop, so "example.com:" is accepted and keeps its colon.
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
  }
  host_out.assign(host);
  return true;
}

// Which of the fields that the parser acts on a head holds, noted while the
// fields are stored, so that a head without them costs no lookups.
struct FieldsSeen {
  // These three are counted because repeats matter: a second Host is refused, and repeated framing
  // fields need checks of their own. For the others, presence is enough.
  int host = 0;
  int transfer_encoding = 0;
  int content_length = 0;
  bool pragma = false;
  bool cache_control = false;
  bool connection = false;
  bool trailer = false;
  bool expect = false;

  // `name` is in canonical form.
  void Note(std::string_view name) {
    // Choosing by length first leaves at most two string comparisons for a name, and none for most
    // lengths.
    switch (name.size()) {
      case 4:
        host += name == "Host";
        break;
      case 6:
        pragma |= name == "Pragma";
        expect |= name == "Expect";
        break;
      case 7:
        trailer |= name == "Trailer";
        break;
      case 10:
        connection |= name == "Connection";
        break;
      case 13:
        cache_control |= name == "Cache-Control";
        break;
      case 14:
        content_length += name == "Content-Length";
        break;
      case 17:
        transfer_encoding += name == "Transfer-Encoding";
        break;
      default:
        break;
    }
  }
};

}  // namespace

namespace {

struct AnswerStatus {
  int code = 400;
  std::string_view detail;
};

// Errors without a detail of their own, such as kMalformed, keep the default code 400 and show
// only the code and its phrase.
AnswerStatus StatusOf(HeadError error) {
  AnswerStatus status;
  std::string_view& detail = status.detail;
  int& code = status.code;
  switch (error) {
    case HeadError::kNone:
    case HeadError::kMalformed:
      break;
    case HeadError::kMissingHost:
      detail = "missing required Host header";
      break;
    case HeadError::kMalformedHost:
      detail = "malformed Host header";
      break;
    case HeadError::kInvalidHeaderName:
      detail = "invalid header name";
      break;
    case HeadError::kUnsupportedTransfer:
      code = 501;
      break;
    case HeadError::kUnsupportedVersion:
      code = 505;
      detail = "unsupported protocol version";
      break;
    case HeadError::kTooLarge:
      code = 431;
      break;
  }
  return status;
}

// The code, the phrase and the detail, as the status line and the body
// both show them.
std::string StatusText(AnswerStatus status) {
  std::string text = std::to_string(status.code) + " " + std::string(ReasonPhrase(status.code));
  if (!status.detail.empty()) {
    text += ": ";
    text += status.detail;
  }
  return text;
}

}  // namespace

int EarlyAnswerCode(HeadError error) {
  return StatusOf(error).code;
}

std::string EarlyAnswerBody(HeadError error) {
  AnswerStatus status = StatusOf(error);
  // For 501 the body differs from the status line, which still shows the code and its phrase.
  return status.code == 501 ? std::string("Unsupported transfer encoding") : StatusText(status);
}

std::string EarlyAnswer(HeadError error) {
  // The answer carries no Content-Length, so its body ends where the connection does; "Connection:
  // close" announces that.
  return "HTTP/1.1 " + StatusText(StatusOf(error)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         EarlyAnswerBody(error);
}

// Returns the length of the head including its empty line, or npos while that line has not
// arrived. `from` carries the scan position between calls, so bytes already searched are not
// searched again as the buffer grows. With "A\r\n\r" the line feed at 2 cannot be judged yet and
// `from` becomes 2; once another "\n" arrives, the next call returns 5.
std::size_t FindHeadEnd(std::string_view buf, std::size_t& from) {
  std::size_t pos = from;
  while (pos < buf.size()) {
    const void* hit = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
    if (hit == nullptr) {
      from = buf.size();
      return std::string_view::npos;
    }
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
    // The line just ended; the head ends when the next line is empty.
    if (lf + 1 < buf.size() && buf[lf + 1] == '\n')
      return lf + 2;
    if (lf + 2 < buf.size() && buf[lf + 1] == '\r' && buf[lf + 2] == '\n')
      return lf + 3;
    if (lf + 2 >= buf.size()) {
      // Not enough bytes yet to tell; rescan from this line feed next time.
      from = lf;
      return std::string_view::npos;
    }
    pos = lf + 1;
  }
  from = buf.size();
  return std::string_view::npos;
}

// Accepts the authority form for CONNECT, "*", a path, or an absolute URI. Parts that a form does
// not have are left untouched rather than cleared, so `url` should come in empty.
bool ParseRequestTarget(std::string_view method, std::string_view target, Url& url) {
  if (target.empty() || !IsTargetText(target))
    return false;
  // A CONNECT target that starts with "/" is handled as an ordinary path further down.
  if (method == "CONNECT" && target[0] != '/') {
    // Authority form: host and port, no path.
    if (target.find_first_of("/?#") != std::string_view::npos)
      return false;
    return ParseAuthority(target, url.host);
  }
  if (target == "*") {
    url.path.assign(1, '*');
    return true;
  }
  if (target[0] == '/')
    return SetPathAndQuery(target, url);

  // Absolute URI: scheme ":" hier-part.
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  std::string_view scheme = target.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0]))
    return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  }
  url.scheme = ToLowerAscii(scheme);
  std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    if (!ParseAuthority(rest.substr(0, end), url.host))
      return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return SetPathAndQuery(rest, url);
  }
  // An opaque URI ("mailto:x"): no path; the query still counts.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos)
    url.raw_query.assign(rest.substr(q + 1));
  return true;
}

// `head` must hold at least the line feed that ends the request line, as a head measured by
// FindHeadEnd does. `req` and `info` should be fresh, because flags such as req.chunked are raised
// here but not reset, and trailer names are appended. After an error, `req` may be partly filled.
HeadError ParseRequestHead(std::string_view head, Request& req, HeadInfo& info) {
  // Request line.
  std::size_t lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  head.remove_prefix(lf + 1);

  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos)
    return HeadError::kMalformed;
  // The second blank ends the target, so an extra blank lands in the protocol part and fails the
  // version match.
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    return HeadError::kMalformed;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!IsToken(method))
    return HeadError::kMalformed;
  if (proto == "HTTP/1.1") {
    req.proto_major = 1;
    req.proto_minor = 1;
  } else if (proto == "HTTP/1.0") {
    req.proto_major = 1;
    req.proto_minor = 0;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[5] >= '0' &&
             proto[5] <= '9' && proto[6] == '.' && proto[7] >= '0' && proto[7] <= '9') {
    // Other single-digit versions are let through here, so that "HTTP/3.0" ends in
    // kUnsupportedVersion and not in kMalformed.
    req.proto_major = proto[5] - '0';
    req.proto_minor = proto[7] - '0';
  } else {
    return HeadError::kMalformed;
  }
  req.method.assign(method);
  req.target.assign(target);
  req.proto.assign(proto);
  if (!ParseRequestTarget(method, target, req.url))
    return HeadError::kMalformed;

  // Header lines; a continuation line (obsolete folding) joins the previous
  // value with one blank.
  bool name_with_blank = false;
  HeaderMap& h = req.header;
  // Takes one line off `head` without its line ending. The result is empty both for the empty line
  // and when the input runs out, so either one ends the field loop.
  auto next_line = [&head]() {
    std::size_t end = head.find('\n');
    std::string_view l = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!l.empty() && l.back() == '\r')
      l.remove_suffix(1);
    return l;
  };
  std::string folded;
  FieldsSeen seen;
  line = next_line();
  // The first field line has no previous value that it could continue.
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
    return HeadError::kMalformed;
  while (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return HeadError::kMalformed;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (!IsFieldValueText(value))
      return HeadError::kMalformed;
    // Reading one line ahead shows whether the value continues. `name` and `value` stay usable
    // meanwhile, since they point into the caller's buffer.
    line = next_line();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // "X-A: one" followed by " two" gives "one two". The buffer is reused for later fields,
      // which works because the map copies the value when it is added.
      folded.assign(value);
      do {
        std::string_view more = TrimOws(line);
        if (!IsFieldValueText(more))
          return HeadError::kMalformed;
        folded.push_back(' ');
        folded.append(more);
        line = next_line();
      } while (!line.empty() && (line[0] == ' ' || line[0] == '\t'));
      value = folded;
    }
    if (h.TryAdd(name, value)) {
      // The stored name is noted, not the received one, because Note compares canonical spellings
      // only.
      seen.Note(h.fields().back().name);
    } else {
      // A blank inside the name is refused once the head is read; any
      // other byte outside the token set makes the head malformed.
      for (char c : name) {
        if (c != ' ' && !IsTokenChar(static_cast<unsigned char>(c)))
          return HeadError::kMalformed;
      }
      // Parsing goes on, so an error found later is reported in place of this one. A name such as
      // "Content-Length " is not noted as a framing field, but that has no effect on an accepted
      // request, since this flag always ends in an error.
      name_with_blank = true;
      h.AddCanonical(name, value);  // kept unchanged
    }
  }

  // Host.
  if (seen.host > 1)
    return HeadError::kMalformed;
  const bool have_host = seen.host == 1;
  std::string_view host_field = have_host ? h.Get("Host") : std::string_view();
  // A host in the target takes precedence over the Host field, which is still checked for
  // validity.
  if (!req.url.host.empty()) {
    req.host = req.url.host;
  } else {
    req.host.assign(host_field);
  }
  const bool host_valid = !have_host || IsHostValue(host_field);
  // The field leaves the map, so req.host is the one place to read the host from. `host_valid` is
  // worked out now but reported only at the end, after the version check.
  if (have_host)
    h.Del("Host");

  if (seen.pragma && !seen.cache_control && h.Get("Pragma") == "no-cache")
    h.AddCanonical("Cache-Control", "no-cache");

  // Connection semantics.
  bool close_token = false;
  bool keep_alive_token = false;
  if (seen.connection) {
    h.ForEachValue("Connection", [&](std::string_view v) {
      close_token = close_token || HasToken(v, "close");
      keep_alive_token = keep_alive_token || HasToken(v, "keep-alive");
    });
  }
  // HTTP/1.1 connections stay open unless "close" is given, and HTTP/1.0 ones close unless
  // "keep-alive" is given. With both tokens, "close" wins.
  req.close = close_token || (!req.ProtoAtLeast(1, 1) && !keep_alive_token);

  // Body framing.
  const int te_count = seen.transfer_encoding;
  if (te_count > 0) {
    std::string te(h.Get("Transfer-Encoding"));
    h.Del("Transfer-Encoding");
    if (req.ProtoAtLeast(1, 1)) {
      // Only a single field reading "chunked", in any case, is supported; "gzip, chunked" or a
      // second field ends in a 501.
      if (te_count != 1 || !EqualFoldAscii(te, "chunked"))
        return HeadError::kUnsupportedTransfer;
      req.chunked = true;
      if (seen.content_length > 0) {
        // Chunked framing overrides a length. The Content-Length field is removed, and this flag
        // keeps the fact that both were present.
        info.length_and_chunked = true;
        h.Del("Content-Length");
      }
    }
  }
  if (req.chunked) {
    req.content_length = -1;
  } else {
    const int cl_count = seen.content_length;
    // A request with neither framing field has no body, so the length is 0 and not the -1 used for
    // chunked bodies.
    req.content_length = 0;
    if (cl_count > 0) {
      std::string_view first_value = TrimSet(h.Get("Content-Length"), " \t\r\n");
      // Repeated lengths must agree as text after trimming: "5" and "5" are merged into one field,
      // while "5" and "05" make the head malformed.
      bool same = true;
      h.ForEachValue("Content-Length", [&](std::string_view v) {
        same = same && TrimSet(v, " \t\r\n") == first_value;
      });
      if (!same)
        return HeadError::kMalformed;
      std::string cl(first_value);
      if (cl_count > 1)
        h.Set("Content-Length", cl);
      if (cl.empty()) {
        // An empty value counts as an unknown length. This reads req.close, so the connection
        // semantics have to be settled before body framing.
        req.content_length = -1;
        info.read_until_close = req.close;
      } else {
        std::optional<std::int64_t> n = ParseDecimalInt64(cl);
        if (!n)
          return HeadError::kMalformed;
        req.content_length = *n;
      }
    }
  }

  // Trailer names announced for a chunked body.
  if (req.chunked && seen.trailer) {
    // The callbacks cannot return from the parser, so a forbidden name is remembered and refused
    // after the walk. Fields that describe the framing itself may not be announced as trailers.
    bool bad = false;
    h.ForEachValue("Trailer", [&](std::string_view v) {
      ForEachListElement(v, [&](std::string_view name) {
        std::string canonical = CanonicalHeaderKey(name);
        if (canonical == "Transfer-Encoding" || canonical == "Trailer" ||
            canonical == "Content-Length") {
          bad = true;
        }
        req.trailer_names.push_back(std::move(canonical));
      });
    });
    if (bad)
      return HeadError::kMalformed;
    h.Del("Trailer");
  }

  // Expect.
  if (seen.expect) {
    std::string_view expect = h.Get("Expect");
    if (HasToken(expect, "100-continue")) {
      // A chunked body has length -1 and so qualifies, while a request without a body does not. On
      // HTTP/1.0, "100-continue" sets neither flag.
      info.expect_continue = req.ProtoAtLeast(1, 1) && req.content_length != 0;
    } else {
      info.expect_other = true;
    }
  }

  // Checks after the head.
  bool preface = req.method == "PRI"sv && req.target == "*"sv && req.proto == "HTTP/2.0"sv;
  // The opening line of an HTTP/2 connection, "PRI * HTTP/2.0", is let through; other major
  // versions are refused first, whatever their Host field looks like.
  if (req.proto_major != 1 && !preface)
    return HeadError::kUnsupportedVersion;
  // HTTP/1.0 requests may leave Host out, and CONNECT already names its host in the target.
  if (req.ProtoAtLeast(1, 1) && !have_host && req.method != "CONNECT"sv && !preface) {
    return HeadError::kMissingHost;
  }
  if (!host_valid)
    return HeadError::kMalformedHost;
  if (name_with_blank)
    return HeadError::kInvalidHeaderName;
  return HeadError::kNone;
}

}  // namespace ostrel
