/*
 * Escapes URL paths, checks an escaped path against its decoded form, and resets a Request for
 * reuse. Two byte tables built at compile time decide which characters may stand unescaped: a
 * strict one for paths escaped here, and a wider one for paths as received. Url::EscapedPath
 * chooses between the received spelling and a fresh escape.
 */
#include "server/request.h"

#include <array>

namespace ostrel {
namespace {

constexpr std::array<bool, 256> MakePathKeep() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (char c : std::string_view("-_.~$&+,/:;=@"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kPathKeep = MakePathKeep();

// Characters a received escaped path may hold as they are (besides escapes).
constexpr std::array<bool, 256> MakeRawPathOk() {
  std::array<bool, 256> t = MakePathKeep();
  for (char c : std::string_view("!'()*[]"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kRawPathOk = MakeRawPathOk();

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works byte by byte, so a space becomes "%20", "%" becomes "%25", and a UTF-8 character gives one
// escape per byte.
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

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

// Decodes raw in step with decoded, with j counting the bytes matched; both must end together.
bool IsValidEscapedPath(std::string_view raw, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape needs two more characters: for "%4", i + 2 = 2 reaches the size and it is
      // refused.
      if (i + 2 >= raw.size())
        return false;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (!kRawPathOk[static_cast<unsigned char>(c)]) {
      return false;
    }
    if (j >= decoded.size() || decoded[j] != c)
      return false;
    ++j;
  }
  return j == decoded.size();
}

std::string Url::EscapedPath() const {
  // With raw_path "/a%2Fb" and path "/a/b" the raw form is kept, as escaping path again would lose
  // the "%2F". If path was changed since, the two no longer match and path decides.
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

void Request::Clear() {
  method.clear();
  target.clear();
  url.Clear();
  // HTTP/1.1 is the default; Http2RequestHead::Finish overwrites it.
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
}

}  // namespace ostrel
