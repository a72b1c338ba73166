// Content detection after the WHATWG MIME Sniffing Standard, on at most the
// first 512 bytes of a body.
#include "http/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrel {
namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tab, LF, FF, CR and ESC (0x1B) fall between the ranges and pass as text. The parameter is
// unsigned so that bytes from 0x80 up, as in UTF-8, compare as large values; as negative signed
// chars they would match the first range.
bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWs(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWs(static_cast<unsigned char>(d[i])))
    ++i;
  // For input that is all whitespace `i` equals d.size(), which substr accepts and answers with an
  // empty view.
  return d.substr(i);
}

// `pattern` with '?' standing for any byte.
bool Masked(std::string_view d, std::string_view pattern) {
  if (d.size() < pattern.size())
    return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != d[i])
      return false;
  }
  return true;
}

bool Prefix(std::string_view d, std::string_view p) {
  // substr clamps to the end of `d`, so a body shorter than `p` simply compares unequal.
  return d.substr(0, p.size()) == p;
}

// An HTML tag name, letters compared ignoring ASCII case, followed by a space
// or ">".
bool HtmlSig(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1)
    return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = d[i];
    char t = tag[i];
    // Bit 0x20 is cleared only where the tag has a letter: 'h' (0x68) becomes 'H' (0x48), while
    // '<' (0x3C) would become 0x1C and never match. `tag` must therefore be in upper case.
    if (t >= 'A' && t <= 'Z')
      c = static_cast<char>(c & ~0x20);
    if (c != t)
      return false;
  }
  char next = d[tag.size()];
  return next == ' ' || next == '>';
}

// Reads the leading box: a big-endian 32-bit length, "ftyp", then four-byte brands, one of which
// must begin with "mp4". With a length of 24 the loop tests offsets 8, 16 and 20.
bool Mp4Sig(std::string_view d) {
  if (d.size() < 12)
    return false;
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  std::uint32_t box = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Keeping the box within the sniffed bytes keeps `off` valid for substr below, which throws past
  // the end. A length of 0 passes here but leaves the loop nothing to test, so the answer is
  // false.
  if (box % 4 != 0 || box > d.size())
    return false;
  if (d.substr(4, 4) != "ftyp")
    return false;
  for (std::size_t off = 8; off < box; off += 4) {
    if (off == 12)
      continue;  // minor version, not a brand
    if (d.substr(off, 3) == "mp4")
      return true;
  }
  return false;
}

// Order does not matter here: HtmlSig's check of the following byte stops "<B" from claiming
// "<BODY>", where that byte is 'O'.
constexpr std::array<std::string_view, 17> kHtmlTags{"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};

using namespace std::string_view_literals;

}  // namespace

std::string_view SniffMediaType(std::span<const char> data) {
  std::string_view d(data.data(), std::min(data.size(), kSniffLen));
  // HTML and XML may follow leading whitespace; the signatures tested on `d` count their offsets
  // from the body's first byte.
  std::string_view trimmed = SkipWs(d);
  for (std::string_view tag : kHtmlTags) {
    if (HtmlSig(trimmed, tag))
      return "text/html; charset=utf-8";
  }
  if (Prefix(trimmed, "<?xml"))
    return "text/xml; charset=utf-8";
  if (Prefix(d, "%PDF-"))
    return "application/pdf";
  if (Prefix(d, "%!PS-Adobe-"))
    return "application/postscript";
  // Byte-order marks must be tested before the binary scan at the end: ASCII text in UTF-16 has a
  // zero in every other byte and would be taken for binary.
  if (Masked(d, "\xFE\xFF??"))
    return "text/plain; charset=utf-16be";
  if (Masked(d, "\xFF\xFE??"))
    return "text/plain; charset=utf-16le";
  if (Masked(d, "\xEF\xBB\xBF?"))
    return "text/plain; charset=utf-8";
  // The `sv` suffix keeps the literal's full length. Converted from a plain char pointer, the
  // pattern would end at its first NUL, be empty, and match any body.
  if (Prefix(d, "\x00\x00\x01\x00"sv) || Prefix(d, "\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (Prefix(d, "BM"))
    return "image/bmp";
  if (Prefix(d, "GIF87a") || Prefix(d, "GIF89a"))
    return "image/gif";
  if (Masked(d, "RIFF????WEBPVP"))
    return "image/webp";
  if (Prefix(d, "\x89PNG\x0D\x0A\x1A\x0A"))
    return "image/png";
  if (Prefix(d, "\xFF\xD8\xFF"))
    return "image/jpeg";
  if (Masked(d, "FORM????AIFF"))
    return "audio/aiff";
  if (Prefix(d, "ID3"))
    return "audio/mpeg";
  if (Prefix(d, "OggS\x00"sv))
    return "application/ogg";
  if (Prefix(d, "MThd\x00\x00\x00\x06"sv))
    return "audio/midi";
  if (Masked(d, "RIFF????AVI "))
    return "video/avi";
  if (Masked(d, "RIFF????WAVE"))
    return "audio/wave";
  if (Mp4Sig(d))
    return "video/mp4";
  if (Prefix(d, "\x1A\x45\xDF\xA3"))
    return "video/webm";
  if (d.size() >= 36 && d.substr(34, 2) == "LP")
    return "application/vnd.ms-fontobject";
  if (Prefix(d, "\x00\x01\x00\x00"sv))
    return "font/ttf";
  if (Prefix(d, "OTTO"))
    return "font/otf";
  if (Prefix(d, "ttcf"))
    return "font/collection";
  if (Prefix(d, "wOFF"))
    return "font/woff";
  if (Prefix(d, "wOF2"))
    return "font/woff2";
  if (Prefix(d, "\x1F\x8B\x08"))
    return "application/x-gzip";
  if (Prefix(d, "PK\x03\x04"))
    return "application/zip";
  if (Prefix(d, "Rar!\x1A\x07\x00"sv) || Prefix(d, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  // The literal is split because 'a' is a hex digit: written as one, "\x00asm" would read \x00a as
  // a single escape.
  if (Prefix(d,
             "\x00"
             "asm"sv))
    return "application/wasm";
  // An empty or all-whitespace body leaves nothing to scan and is reported as text.
  for (char c : trimmed) {
    if (IsBinaryDataByte(static_cast<unsigned char>(c)))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ostrel
