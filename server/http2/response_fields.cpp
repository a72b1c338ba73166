#include "server/http2/response_fields.h"

#include <cstring>

#include "base/http_date.h"
#include "base/strings.h"

namespace ostrel {
namespace {

// Names the list leaves out, as the handler's map stores them (canonical).
constexpr unsigned kAlways = 1;         // connection-specific: never sent over HTTP/2
constexpr unsigned kContentLength = 2;  // left out of interim heads, and when the core says
constexpr unsigned kContentType = 4;    // when the core says

// What `name` is to the list: a set of the bits above, 0 for any other
// name. Names are compared by length first, so that most fields cost one
// compare.
unsigned Classify(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "Te" ? kAlways : 0u;
    case 7:
      return name == "Upgrade" ? kAlways : 0u;
    case 10:
      return name == "Connection" || name == "Keep-Alive" ? kAlways : 0u;
    case 12:
      return name == "Content-Type" ? kContentType : 0u;
    case 14:
      return name == "Content-Length" ? kContentLength : 0u;
    case 16:
      return name == "Proxy-Connection" ? kAlways : 0u;
    case 17:
      return name == "Transfer-Encoding" ? kAlways : 0u;
    default:
      return 0;
  }
}

bool IsLineBreak(unsigned char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// Whether `value` holds a byte a value cannot carry: CR, LF or NUL.
bool HasLineBreak(std::string_view value) {
  return AnyControlByte(value, IsLineBreak);
}

// Names the server adds, lower case already: nghttp2 need not copy them.
constexpr std::uint8_t kStaticName = NGHTTP2_NV_FLAG_NO_COPY_NAME;

}  // namespace

void Http2FieldList::Add(std::string_view name, std::string_view value, std::uint8_t flags) {
  nghttp2_nv nv;
  nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = flags;
  nva_.push_back(nv);
}

void Http2FieldList::Build(int status, const HeaderMap* fields, const ResponseHead* head,
                           bool interim) {
  nva_.clear();
  if (status != 0) {
    status_[0] = static_cast<char>('0' + status / 100 % 10);
    status_[1] = static_cast<char>('0' + status / 10 % 10);
    status_[2] = static_cast<char>('0' + status % 10);
    Add(":status", std::string_view(status_, 3), kStaticName);
  }
  if (fields != nullptr) {
    unsigned skip = kAlways;
    if (interim || (head != nullptr && head->drop_content_length))
      skip |= kContentLength;
    if (head != nullptr && head->drop_content_type)
      skip |= kContentType;
    cleaned_.clear();
    for (const HeaderMap::Field& f : fields->fields()) {
      if ((Classify(f.name) & skip) != 0 || !IsToken(f.name))
        continue;
      std::string_view value = TrimOws(f.value);
      if (HasLineBreak(value)) {
        // Line breaks cannot be sent in a value: blanks take their place.
        std::string& copy = cleaned_.emplace_front(value);
        for (char& c : copy) {
          if (IsLineBreak(static_cast<unsigned char>(c)))
            c = ' ';
        }
        value = TrimOws(copy);
      }
      // The name as the map has it: nghttp2 lower-cases it as it copies.
      Add(f.name, value, NGHTTP2_NV_FLAG_NONE);
    }
  }
  if (head != nullptr) {
    if (head->add_date)
      Add("date", CurrentHttpDate(), kStaticName);
    if (head->auto_length) {
      char* end = length_ + sizeof length_;
      char* p = end;
      std::uint64_t n = static_cast<std::uint64_t>(head->length);
      do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0);
      Add("content-length", std::string_view(p, static_cast<std::size_t>(end - p)), kStaticName);
    }
    if (!head->content_type.empty())
      Add("content-type", head->content_type, kStaticName);
  }
}

}  // namespace ostrel
