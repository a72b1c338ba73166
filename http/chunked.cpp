/*
 * Decodes chunked framing as a state machine that keeps no input bytes of its own. Advance() runs
 * through size lines, chunk ends and trailer lines until body data is due, input runs short or the
 * body ends; the caller then takes the data and reports it to ConsumeData(), which readies the
 * next Advance(). An unfinished line is not consumed but scanned again from its start, so the
 * caller must keep those bytes and append to them.
 */
#include "http/chunked.h"

#include "base/strings.h"

namespace ostrel {
namespace {

// chunk-size [ chunk-ext ]: hex digits, optional blanks/tabs, then optionally
// ";" and extensions, which are ignored (but may not hold control bytes).
bool ParseChunkSize(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    int d = HexDigitValue(line[i]);
    if (d < 0)
      break;
    // Tested before the multiplication: 7FFFFFFFFFFFFFFF passes, while 8000000000000000 is refused
    // at its sixteenth digit, when size is already 0x800000000000000.
    if (size > (UINT64_C(0x7FFFFFFFFFFFFFFF) >> 4))
      return false;  // would overflow 63 bits
    size = size * 16 + static_cast<unsigned>(d);
  }
  // Without a digit the size would read as 0 and end the body.
  if (i == 0)
    return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
  if (i == line.size())
    return true;
  if (line[i] != ';')
    return false;
  for (; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return false;
  }
  return true;
}

// One trailer field line "Name: value" (no line ending): a token name, a
// value without control characters other than tab, surrounding blanks and
// tabs trimmed. False when malformed.
bool ParseFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  name = line.substr(0, colon);
  if (!IsToken(name))
    return false;
  value = TrimOws(line.substr(colon + 1));
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return false;
  }
  return true;
}

}  // namespace

Result<ChunkedDecoder::Progress> ChunkedDecoder::Advance(std::string_view input,
                                                         HeaderMap* trailers) {
  Progress p;
  for (;;) {
    std::string_view rest = input.substr(p.consumed);
    switch (state_) {
      case State::kData:
        return p;
      case State::kDone:
        return p;
      case State::kDataEnd: {
        if (rest.size() < 2) {
          if (!rest.empty() && rest[0] != '\r')
            return Error(std::string(kMalformedChunkedText));
          p.need_more = true;
          return p;
        }
        if (rest[0] != '\r' || rest[1] != '\n')
          return Error(std::string(kMalformedChunkedText));
        p.consumed += 2;
        state_ = State::kSize;
        break;
      }
      case State::kSize: {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          // The line end still to come would make the line longer than max_line_, so waiting
          // cannot help.
          if (rest.size() >= max_line_)
            return Error(std::string(kMalformedChunkedText));
          p.need_more = true;
          return p;
        }
        if (lf == 0 || rest[lf - 1] != '\r' || lf + 1 > max_line_) {
          return Error(std::string(kMalformedChunkedText));
        }
        std::uint64_t size = 0;
        if (!ParseChunkSize(rest.substr(0, lf - 1), size)) {
          return Error(std::string(kMalformedChunkedText));
        }
        p.consumed += lf + 1;
        // A zero size has no data and no chunk end: the line "0" leads to kTrailer, and an empty
        // line right after it to kDone.
        if (size == 0) {
          state_ = State::kTrailer;
          trailer_bytes_ = 0;
        } else {
          remaining_ = size;
          state_ = State::kData;
        }
        break;
      }
      case State::kTrailer: {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          // The partial line is counted here but not added to trailer_bytes_, since the next call
          // sees it again.
          if (trailer_bytes_ + rest.size() >= max_trailer_) {
            return Error(std::string(kLongTrailerText));
          }
          p.need_more = true;
          return p;
        }
        trailer_bytes_ += lf + 1;
        if (trailer_bytes_ > max_trailer_)
          return Error(std::string(kLongTrailerText));
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
          line.remove_suffix(1);
        p.consumed += lf + 1;
        if (line.empty()) {
          state_ = State::kDone;
          return p;
        }
        std::string_view name, value;
        if (!ParseFieldLine(line, name, value))
          return Error(std::string(kMalformedChunkedText));
        // Fields go in line by line, so an error further on leaves the earlier ones in the map.
        if (trailers != nullptr)
          trailers->Add(name, value);
        break;
      }
    }
  }
}

// Needs kData and n no larger than remaining_: a larger n would wrap the unsigned count, and
// outside a chunk even 0 would set kDataEnd.
void ChunkedDecoder::ConsumeData(std::size_t n) {
  remaining_ -= n;
  if (remaining_ == 0)
    state_ = State::kDataEnd;
}

}  // namespace ostrel
