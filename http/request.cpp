/*
 * Moves paths between decoded and escaped form, and resets or measures a reusable request.
 * Escaping and the plain check read the same byte table, so a path that passes the check comes out
 * of escaping unchanged. EscapedPath tests the received spelling against the decoded path each
 * time it is called, so a changed path is escaped anew instead of paired with stale text.
 */
#include "http/request.h"

#include <array>

#include "base/strings.h"

namespace ostrel {
namespace {

// The percent sign is left out, so a literal one in a decoded path becomes %25 and survives a
// later decoding.
constexpr std::array<bool, 256> kPathKeep = strings_detail::AlnumAnd("-_.~$&+,/:;=@");
// Characters a received escaped path may hold as they are (besides escapes).
constexpr std::array<bool, 256> kRawPathOk = strings_detail::AlnumAnd("-_.~$&+,/:;=@!'()*[]");

}  // namespace

void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (kPathKeep[u]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

bool IsPlainPath(std::string_view path) {
  for (char c : path) {
    if (!kPathKeep[static_cast<unsigned char>(c)])
      return false;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

bool IsValidEscapedPath(std::string_view raw, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside raw: for "%4", i + 2 equals the size and the text is refused.
      if (i + 2 >= raw.size())
        return false;
      int hi = HexDigitValue(raw[i + 1]);
      int lo = HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      // For "%2F" this gives 2 * 16 + 15 = 47, the slash; the loop's own increment then steps past
      // the last digit.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (!kRawPathOk[static_cast<unsigned char>(c)]) {
      return false;
    }
    if (j >= decoded.size() || decoded[j] != c)
      return false;
    ++j;
  }
  // Decoded bytes left over mean that raw spells only a prefix of the path.
  return j == decoded.size();
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && IsValidEscapedPath(raw_path, path))
    return raw_path;
  return EscapePath(path);
}

void Url::Clear() {
  scheme.clear();
  host.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
}

std::size_t Request::capacity_bytes() const {
  std::size_t bytes = method.capacity() + target.capacity() + url.scheme.capacity() +
                      url.host.capacity() + url.path.capacity() + url.raw_path.capacity() +
                      url.raw_query.capacity() + header.capacity_bytes() + host.capacity() +
                      trailer.capacity_bytes() + remote_addr.capacity();
  for (const std::string& name : trailer_names)
    bytes += sizeof(std::string) + name.capacity();
  return bytes;
}

void Request::Clear() {
  method.clear();
  target.clear();
  url.Clear();
  // These values repeat the member initializers in the struct, so a reused request starts out like
  // a new one; keep the two in step.
  proto = "HTTP/1.1";
  proto_major = 1;
  proto_minor = 1;
  header.Clear();
  host.clear();
  content_length = 0;
  chunked = false;
  close = false;
  body = nullptr;
  trailer_names.clear();
  trailer.Clear();
  remote_addr.clear();
  tls = nullptr;
  context = nullptr;
  read_sequence = kUnknownReadSequence;
}

}  // namespace ostrel
