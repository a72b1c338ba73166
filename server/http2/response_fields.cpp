#include "server/http2/response_fields.h"

#include <string_view>

#include "base/http_date.h"
#include "base/strings.h"

namespace ostrel {

void Http2FieldList::Build(int status, const HeaderMap* fields, const ResponseHead* head,
                           bool interim) {
  nva_.clear();
  store_.clear();
  // Every name and value the list points to is stored first, so that the
  // storage does not move under the pointers.
  std::size_t need = 64;
  if (fields != nullptr) {
    for (const HeaderMap::Field& f : fields->fields())
      need += f.name.size() + f.value.size();
  }
  store_.reserve(need);
  auto store = [this](std::string_view text) -> std::string_view {
    std::size_t at = store_.size();
    store_.append(text);
    return std::string_view(store_).substr(at, text.size());
  };
  auto add = [this](std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva_.push_back(nv);
  };
  if (status != 0) {
    char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                      static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    add(":status", store(std::string_view(digits, 3)));
  }
  if (fields != nullptr) {
    for (const HeaderMap::Field& f : fields->fields()) {
      std::string_view n = f.name;
      if (!IsToken(n))
        continue;
      if (n == "Connection" || n == "Keep-Alive" || n == "Proxy-Connection" ||
          n == "Transfer-Encoding" || n == "Upgrade" || n == "Te")
        continue;
      if (interim && n == "Content-Length")
        continue;
      if (head != nullptr && ((head->drop_content_length && n == "Content-Length") ||
                              (head->drop_content_type && n == "Content-Type")))
        continue;
      std::size_t at = store_.size();
      store_.resize(at + n.size());
      char* lower = store_.data() + at;
      for (std::size_t i = 0; i < n.size(); ++i)
        lower[i] = ToLowerAscii(n[i]);
      std::string_view name(lower, n.size());
      // Values point into the map (nghttp2 copies them at once); line breaks
      // cannot be sent in a value, so one holding any is copied with blanks.
      std::string_view value = TrimOws(f.value);
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        at = store_.size();
        for (char c : value)
          store_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        value = TrimOws(std::string_view(store_).substr(at, value.size()));
      }
      add(name, value);
    }
  }
  if (head != nullptr) {
    if (head->add_date)
      add("date", store(CurrentHttpDate()));
    if (head->auto_length) {
      std::string digits;
      AppendDecimal(digits, head->length);
      add("content-length", store(digits));
    }
    if (!head->content_type.empty())
      add("content-type", head->content_type);
  }
}

}  // namespace ostrel
