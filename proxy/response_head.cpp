/*
 * Turns the raw bytes of a backend's answer into a parsed head and a decision on where its body
 * ends. FindResponseHeadEnd is called as the buffer grows until it reports a length;
 * ParseResponseHead then reads exactly those bytes, and PrepareResponseFraming works on the
 * result, editing its header in place. The last two are tied by `framing_fields`: parsing sets a
 * bit per field of interest, and framing skips the lookup of those whose bit is clear. Failures
 * come back as errors quoting the offending text.
 */
#include "proxy/response_head.h"

#include <cstring>

#include "base/quote.h"
#include "base/strings.h"
#include "http/header_name_set.h"

namespace ostrel {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The next line of `rest` without its line ending; advances `rest`.
std::string_view NextLine(std::string_view& rest) {
  // Without an LF the whole of `rest` is the line and `rest` becomes empty, so loops over it end.
  std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  // Just one CR goes; a second one stays in the line and counts as content.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

Error BadString(std::string_view what, std::string_view text) {
  std::string out(what);
  out.push_back(' ');
  AppendQuoted(out, text);
  return Error(std::move(out));
}

// "HTTP/" digit "." digit.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The size test comes first, as it makes the fixed indexes valid. The outputs are written only
  // on success.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || !IsDigit(v[5]) ||
      !IsDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// "HTTP/1.1 404 Not Found" gives version 1.1, status 404 and text "Not Found". The text may be
// missing, with or without its leading blank. The code is checked before the version, so a line
// with both wrong reports the code.
Result<void> ParseStatusLine(std::string_view line, BackendResponseHead& out) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos)
    return BadString("malformed HTTP response", line);
  std::string_view version = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  // Extra blanks before the code are tolerated; without this step the code would come out empty
  // and be refused.
  while (!status.empty() && status.front() == ' ')
    status.remove_prefix(1);
  std::size_t code_end = status.find(' ');
  std::string_view code = status.substr(0, code_end);
  if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) {
    return BadString("malformed HTTP status code", code);
  }
  if (!ParseVersion(version, out.proto_major, out.proto_minor)) {
    return BadString("malformed HTTP version", version);
  }
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.status_text.assign(code_end == std::string_view::npos ? std::string_view()
                                                            : status.substr(code_end + 1));
  return {};
}

// The framing field (kField...) `name` is, or 0.
unsigned FramingFieldBit(std::string_view name) {
  // Names arrive as sent, not yet canonical, hence the comparison without case. Switching on the
  // length first spares most names any comparison; a new field needs its case under its exact
  // length.
  auto is = [&](std::string_view known) { return EqualFoldAscii(name, known); };
  switch (name.size()) {
    case 6:
      return is("Pragma") ? kFieldPragma : 0;
    case 7:
      return is("Upgrade") ? kFieldUpgrade : is("Trailer") ? kFieldTrailer : 0;
    case 10:
      return is("Connection") ? kFieldConnection : 0;
    case 14:
      return is("Content-Length") ? kFieldContentLength : 0;
    case 16:
      return is("Content-Encoding") ? kFieldContentEncoding : 0;
    case 17:
      return is("Transfer-Encoding") ? kFieldTransferEncoding : 0;
    default:
      return 0;
  }
}

Result<void> AddFieldLine(std::string_view line, BackendResponseHead& out) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return BadString("malformed MIME header: missing colon:", line);
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimOws(line.substr(colon + 1));
  // Checked after trimming, and on the joined text for a folded field. A tab inside a value is
  // allowed.
  if (AnyControlByte(value, IsControlExceptTab))
    return BadString("malformed MIME header line:", line);
  if (!out.header.TryAdd(name, value))
    return BadString("malformed MIME header line:", line);
  // Noted only once the field is stored, so a set bit means the header has it.
  out.framing_fields |= FramingFieldBit(name);
  return {};
}

bool IsFoldStart(std::string_view rest) {
  return !rest.empty() && (rest.front() == ' ' || rest.front() == '\t');
}

}  // namespace

// For "HTTP/1.1 200 OK\r\n\r\n" the status line's LF is at 16, so the search goes on at 17, finds
// CR LF there and returns 19. A result of 0 can't be mistaken for a head, since the status line
// takes at least one byte.
std::size_t FindResponseHeadEnd(std::string_view data, std::size_t& scan_from) {
  std::size_t pos = scan_from;
  if (pos == 0) {
    // Skip the status line: it may itself be empty.
    const void* lf = std::memchr(data.data(), '\n', data.size());
    if (lf == nullptr)
      return 0;
    pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1;
    scan_from = pos;
  }
  // `pos` is always the start of a line after the status line.
  for (;;) {
    if (pos >= data.size())
      return 0;
    if (data[pos] == '\n')
      return pos + 1;
    if (data[pos] == '\r') {
      // A CR at the very end may be half of the empty line: wait for the next byte.
      if (pos + 1 >= data.size())
        return 0;
      if (data[pos + 1] == '\n')
        return pos + 2;
    }
    const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
    if (lf == nullptr)
      return 0;
    pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1;
    // Saved only at line starts, so the next call rescans at most the unfinished last line.
    scan_from = pos;
  }
}

Result<void> ParseResponseHead(std::string_view head, BackendResponseHead& out) {
  // Clears what an earlier head left, so one object can serve several heads in turn.
  out.header.Clear();
  out.status_text.clear();
  out.framing_fields = 0;
  std::string_view rest = head;
  if (Result<void> r = ParseStatusLine(NextLine(rest), out); !r)
    return r;
  bool first = true;
  std::string folded;
  while (!rest.empty()) {
    // A continuation right after the status line has no field to join.
    if (first && IsFoldStart(rest)) {
      return BadString("malformed MIME header initial line:", NextLine(rest));
    }
    first = false;
    std::string_view line = NextLine(rest);
    if (line.empty())
      break;
    // Peeks at the line after this one. A line of blanks alone is a continuation too, not the end
    // of the head, which matches FindResponseHeadEnd.
    if (IsFoldStart(rest)) {
      // Obsolete line folding: the continuation lines join the field, each
      // fold replaced by one blank.
      folded.assign(line);
      while (IsFoldStart(rest)) {
        std::string_view cont = TrimOws(NextLine(rest));
        folded.push_back(' ');
        folded.append(cont);
      }
      // `line` now views `folded`, which stays untouched until AddFieldLine is done with it.
      line = folded;
    }
    if (Result<void> r = AddFieldLine(line, out); !r)
      return r;
  }
  return {};
}

Result<ResponseFraming> PrepareResponseFraming(BackendResponseHead& head, bool head_request) {
  ResponseFraming f;
  HeaderMap& h = head.header;
  // Three digits can still be below 100: "042" parses to 42 and is written here as "042" again.
  if (head.status < 100) {
    std::string text = "invalid backend status code ";
    text.push_back(static_cast<char>('0' + head.status / 100));
    text.push_back(static_cast<char>('0' + head.status / 10 % 10));
    text.push_back(static_cast<char>('0' + head.status % 10));
    return Error(std::move(text));
  }

  unsigned met = head.framing_fields;

  // Connection semantics.
  bool has_close = false;
  bool has_keep_alive = false;
  bool has_upgrade = false;
  if (met & kFieldConnection) {
    h.ForEachValue("Connection", [&](std::string_view v) {
      has_close = has_close || HasToken(v, "close");
      has_keep_alive = has_keep_alive || HasToken(v, "keep-alive");
      has_upgrade = has_upgrade || HasToken(v, "upgrade");
    });
  }
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless told to keep alive. "close"
  // wins when both are present.
  f.close = has_close || head.proto_major < 1 ||
            (head.proto_major == 1 && head.proto_minor == 0 && !has_keep_alive);

  // Content-Length: agreeing values count as one; an empty value is no length.
  std::optional<std::int64_t> content_length;
  // Values are compared as text, so "5" and "05" conflict. This runs before the transfer coding is
  // looked at, so a bad length fails even a chunked response.
  if (met & kFieldContentLength) {
    std::size_t n = 0;
    std::string_view first;
    std::string_view other;
    bool differ = false;
    h.ForEachValue("Content-Length", [&](std::string_view v) {
      v = TrimOws(v);
      if (n++ == 0) {
        first = v;
      } else if (!differ && v != first) {
        differ = true;
        other = v;
      }
    });
    if (differ) {
      std::string text = "bad Content-Length: conflicting values ";
      AppendQuoted(text, first);
      text += " and ";
      AppendQuoted(text, other);
      return Error(std::move(text));
    }
    if (n > 0 && !first.empty()) {
      std::optional<std::int64_t> parsed = ParseDecimalInt64(first);
      if (!parsed)
        return BadString("bad Content-Length", first);
      content_length = parsed;
    }
    if (n > 1)
      h.SetCanonical("Content-Length", first);
  }

  // Transfer-Encoding: only "chunked" alone is understood.
  bool chunked = false;
  if ((met & kFieldTransferEncoding) && h.Has("Transfer-Encoding")) {
    std::string all;
    int codings = 0;
    bool last_chunked = false;
    h.ForEachValue("Transfer-Encoding", [&](std::string_view v) {
      if (!all.empty())
        all += ", ";
      all.append(v);
      ForEachListElement(v, [&](std::string_view coding) {
        ++codings;
        last_chunked = EqualFoldAscii(coding, "chunked");
      });
    });
    // Codings are counted across all the field's lines: "gzip, chunked" makes two and is refused,
    // as is "chunked" given twice.
    if (codings != 1 || !last_chunked)
      return BadString("unsupported transfer encoding:", all);
    chunked = true;
    h.Del("Transfer-Encoding");
  }
  // Chunk sizes delimit the body, so a length sent beside them must be neither used nor passed on.
  if (chunked) {
    h.Del("Content-Length");
    content_length.reset();
  }

  if ((met & kFieldPragma) && h.Get("Pragma") == "no-cache" && !h.Has("Cache-Control"))
    h.AddCanonical("Cache-Control", "no-cache");

  // A 101 lacking either the "upgrade" token or an Upgrade value falls through to the bodiless
  // case below.
  if (head.status == 101 && has_upgrade && (met & kFieldUpgrade) && !h.Get("Upgrade").empty()) {
    f.upgrade = true;
    f.close = true;
    f.kind = ResponseFraming::Kind::kNone;
    f.declared_length = content_length;
    return f;
  }
  // Must precede the chunked and length cases: a HEAD answer may announce a body that never comes,
  // and reading it would wait for nothing.
  bool no_body = head_request || head.status < 200 || head.status == 204 || head.status == 304;
  if (no_body) {
    f.kind = ResponseFraming::Kind::kNone;
    // HEAD with "Content-Length: 1234" declares 1234 while `length` stays 0. Without the field,
    // HEAD leaves the size unknown, whereas a 204 declares 0.
    if (content_length) {
      f.declared_length = content_length;
    } else if (!head_request) {
      f.declared_length = 0;
    }
    if (head.status < 200)
      f.close = true;
    return f;
  }
  if (chunked) {
    f.kind = ResponseFraming::Kind::kChunked;
    if (met & kFieldTrailer) {
      h.ForEachValue("Trailer", [&](std::string_view v) {
        ForEachListElement(
            v, [&](std::string_view name) { f.trailer_names.push_back(CanonicalHeaderKey(name)); });
      });
    }
    // Each name once, in the order of first appearance.
    if (f.trailer_names.size() > 1) {
      HeaderNameSet seen;
      std::vector<std::string> unique;
      for (const std::string& name : f.trailer_names) {
        if (seen.Contains(name))
          continue;
        seen.Insert(name);
        unique.push_back(name);
      }
      f.trailer_names = std::move(unique);
    }
    return f;
  }
  // A length of 0 is still kLength, with nothing to read.
  if (content_length) {
    f.kind = ResponseFraming::Kind::kLength;
    f.length = *content_length;
    f.declared_length = content_length;
    return f;
  }
  // Neither chunks nor a length: only the end of the stream marks the end of the body, so the
  // connection can't be reused and no size is declared.
  f.kind = ResponseFraming::Kind::kUntilClose;
  f.close = true;
  return f;
}

}  // namespace ostrel
