/*
 * Builds a map from dotted extensions to media type text and answers lookups from it. The
 * constructor puts in the built-in rows first and then reads the mime.types files in order, each
 * registration overwriting what the map held for its extension. A registration passes through
 * ParseMediaType, which checks it, and is written out again by Format only when a charset has to
 * be added. After construction the map is only read, by Lookup, which returns views into its
 * strings, so the table must outlive them.
 */
#include "static/media_types.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "base/strings.h"

namespace ostrel {
namespace {

// These rows go into the map as they stand, without AddHostRegistration, so they spell out their
// charset here. Keys must be lower case with the dot, because Lookup folds a request's extension
// to that form.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The host's registrations, in increasing precedence.
const std::array<std::string, 3> kHostFiles = {"/etc/mime.types", "/etc/apache2/mime.types",
                                               "/etc/httpd/conf/mime.types"};

bool IsOws(char c) {
  return c == ' ' || c == '\t';
}

// Reads forward over text it does not own. Peek does no bounds check, so AtEnd must be false
// before it is called. Consume leaves the position alone on a mismatch, which lets a caller try an
// alternative.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void SkipOws() {
    while (!AtEnd() && IsOws(Peek()))
      ++i_;
  }
  bool Consume(char c) {
    if (AtEnd() || Peek() != c)
      return false;
    ++i_;
    return true;
  }
  std::string_view Token() {
    std::size_t begin = i_;
    while (!AtEnd() && IsTokenChar(static_cast<unsigned char>(Peek())))
      ++i_;
    return s_.substr(begin, i_ - begin);
  }
  // A quoted string (RFC 9110, section 5.6.4) after its opening quote;
  // appends the unescaped content to `out`.
  bool QuotedRest(std::string& out) {
    while (!AtEnd()) {
      // Unsigned, so that bytes from 0x80 up pass the control character tests below; as negative
      // chars they would count as less than 0x20.
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"')
        return true;
      if (c == '\\') {
        if (AtEnd())
          return false;
        // The byte after a backslash is taken literally, so an escaped quote becomes content and
        // does not end the string.
        c = static_cast<unsigned char>(s_[i_++]);
        if (c != '\t' && (c < 0x20 || c == 0x7F))
          return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
        return false;
      }
      out.push_back(static_cast<char>(c));
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool HasUpperAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// The whole text must parse: anything left over after the type or a parameter, other than blanks,
// gives nullopt. "Text/HTML; Charset=UTF-8" yields type "text/html" and the pair "charset",
// "UTF-8": the value keeps its case.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  Cursor c(text);
  c.SkipOws();
  std::string_view type = c.Token();
  if (type.empty() || !c.Consume('/'))
    return std::nullopt;
  std::string_view subtype = c.Token();
  if (subtype.empty())
    return std::nullopt;

  MediaType mt;
  mt.type = ToLowerAscii(type);
  mt.type.push_back('/');
  mt.type.append(ToLowerAscii(subtype));
  while (true) {
    c.SkipOws();
    if (c.AtEnd())
      break;
    if (!c.Consume(';'))
      return std::nullopt;
    c.SkipOws();
    // The semicolon is left for the next round to consume, so "a/b;;c=d" and a trailing ";" both
    // parse.
    if (c.AtEnd() || c.Peek() == ';')
      continue;  // an empty parameter
    std::string_view name = c.Token();
    if (name.empty() || !c.Consume('='))
      return std::nullopt;
    std::string value;
    if (c.Consume('"')) {
      if (!c.QuotedRest(value))
        return std::nullopt;
    } else {
      std::string_view token = c.Token();
      if (token.empty())
        return std::nullopt;
      value.assign(token);
    }
    std::string lower_name = ToLowerAscii(name);
    // Compared after lower-casing, so "a/b; X=1; x=2" is refused as a whole.
    if (mt.Param(lower_name) != nullptr)
      return std::nullopt;
    mt.params.emplace_back(std::move(lower_name), std::move(value));
  }
  std::sort(mt.params.begin(), mt.params.end());
  return mt;
}

const std::string* MediaType::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name)
      return &v;
  }
  return nullptr;
}

std::string MediaType::Format() const {
  std::string out = type;
  for (const auto& [name, value] : params) {
    out.append("; ");
    out.append(name);
    out.push_back('=');
    // An empty value is written as "", since a bare "name=" would not parse again.
    if (!value.empty() && IsToken(value)) {
      out.append(value);
      continue;
    }
    out.push_back('"');
    for (char ch : value) {
      if (ch == '"' || ch == '\\')
        out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  return out;
}

// Only the last dot counts: "a.tar.gz" gives ".gz", ".profile" gives itself and "name." gives ".".
std::string_view ExtensionOf(std::string_view base_name) {
  std::size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  return base_name.substr(dot);
}

MediaTypeTable::MediaTypeTable(std::span<const std::string> mime_types_files) {
  for (const auto& [ext, type] : kBuiltIn)
    by_extension_.emplace(ext, type);
  for (const std::string& path : mime_types_files)
    LoadMimeTypesFile(path);
}

const MediaTypeTable& MediaTypeTable::Default() {
  static const MediaTypeTable table(kHostFiles);
  return table;
}

std::string_view MediaTypeTable::Lookup(std::string_view extension) const {
  if (extension.empty())
    return {};
  auto it = by_extension_.find(extension);
  if (it != by_extension_.end())
    return it->second;
  // Without capitals the folded key would equal the one just missed, so the second search and its
  // string are spared. ".PNG" misses above and is found as ".png".
  if (!HasUpperAscii(extension))
    return {};
  it = by_extension_.find(ToLowerAscii(extension));
  if (it != by_extension_.end())
    return it->second;
  return {};
}

void MediaTypeTable::AddHostRegistration(std::string_view extension, std::string_view media_type) {
  std::optional<MediaType> parsed = ParseMediaType(media_type);
  if (!parsed)
    return;
  // A host that maps scripts to plain text would break every page that loads
  // them; that registration is not taken.
  if (extension == ".js" && parsed->type == "text/plain" &&
      (parsed->params.empty() ||
       (parsed->params.size() == 1 && parsed->params[0].first == "charset" &&
        EqualFoldAscii(parsed->params[0].second, "utf-8")))) {
    // Whatever the table already holds for ".js" stays in place.
    return;
  }
  std::string value;
  if (parsed->type.starts_with("text/") && parsed->Param("charset") == nullptr) {
    parsed->params.emplace_back("charset", "utf-8");
    // The added charset goes to the end, so the order by name is restored:
    // "text/plain;format=flowed" becomes "text/plain; charset=utf-8; format=flowed".
    std::sort(parsed->params.begin(), parsed->params.end());
    value = parsed->Format();
  } else {
    // Stored as the host spelled it, not normalized: "image/PNG" keeps its capitals.
    value.assign(TrimOws(media_type));
  }
  by_extension_.insert_or_assign(std::string(extension), std::move(value));
}

// Lines are "type/subtype ext1 ext2 ...", fields separated by blanks or tabs;
// "#" starts a comment. Extensions are listed without their dot and are
// stored lower-cased, so that lookups of any letter case find them.
void MediaTypeTable::LoadMimeTypesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return;
  std::string line;
  std::string extension;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    rest = rest.substr(0, rest.find('#'));
    // Takes the next field off the front of `rest`; an empty view means the line is used up.
    // Counting "\r" as a separator keeps it out of the last extension on lines that end in CRLF.
    auto next_field = [&rest]() {
      std::size_t begin = rest.find_first_not_of(" \t\r\f\v");
      if (begin == std::string_view::npos) {
        rest = {};
        return std::string_view();
      }
      std::size_t end = rest.find_first_of(" \t\r\f\v", begin);
      // With no separator left, `end` is npos and the count is larger than what remains; substr
      // cuts it to the end of the line.
      std::string_view field = rest.substr(begin, end - begin);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      return field;
    };
    std::string_view type = next_field();
    if (type.empty())
      continue;
    for (std::string_view ext = next_field(); !ext.empty(); ext = next_field()) {
      if (ext.starts_with('.'))
        ext.remove_prefix(1);
      // A lone "." names no extension; the loop still moves on to the next field.
      if (ext.empty())
        continue;
      extension.assign(1, '.');
      extension.append(ToLowerAscii(ext));
      AddHostRegistration(extension, type);
    }
  }
}

}  // namespace ostrel
