#include "config/route_config.h"

#include <optional>

#include "base/quote.h"
#include "base/read_file.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(unsigned char c) {
  if (IsDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

Error UnexpectedEnd() {
  return Error("unexpected end of JSON input");
}

// Writes the offending byte of a syntax error between single quotes. The byte
// is shown as the character with its value as code point, so 0xEF (the first
// byte of a byte-order mark) shows as 'ï'.
void AppendQuotedByte(std::string& out, unsigned char c) {
  out.push_back('\'');
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x80) {
        out += "\\x";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
      } else if (IsPrintableRune(c)) {
        AppendRune(out, c);
      } else {
        out += "\\u00";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
      }
  }
  out.push_back('\'');
}

Error InvalidCharacter(unsigned char c, std::string_view place) {
  std::string text = "invalid character ";
  AppendQuotedByte(text, c);
  text.push_back(' ');
  text.append(place);
  return Error(std::move(text));
}

// ---------------------------------------------------------------------------
// Pass 1: the whole text against the JSON grammar. Iterative, with an explicit
// stack of open containers, so deep nesting costs no call stack.

class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  std::optional<Error> Check() {
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (!SkipSpace())
          return UnexpectedEnd();
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '[' || c == '{') {
          if (open_.size() == kMaxDepth)
            return InvalidCharacter(c, "exceeded max depth");
          open_.push_back(static_cast<char>(c));
          ++pos_;
          if (!SkipSpace())
            return UnexpectedEnd();
          if (text_[pos_] == (c == '[' ? ']' : '}')) {
            ++pos_;
            open_.pop_back();
            want_value = false;
          } else if (c == '{') {
            if (auto err = ScanKey())
              return err;
          }
          continue;
        }
        if (auto err = ScanScalar(c))
          return err;
        want_value = false;
        continue;
      }

      // A value is complete; what may follow depends on where it stands.
      if (open_.empty()) {
        if (SkipSpace()) {
          return InvalidCharacter(static_cast<unsigned char>(text_[pos_]), "after top-level value");
        }
        return std::nullopt;
      }
      if (!SkipSpace())
        return UnexpectedEnd();
      auto c = static_cast<unsigned char>(text_[pos_]);
      bool in_array = open_.back() == '[';
      if (c == ',') {
        ++pos_;
        if (!in_array) {
          if (auto err = ScanKey())
            return err;
        }
        want_value = true;
      } else if (c == static_cast<unsigned char>(in_array ? ']' : '}')) {
        ++pos_;
        open_.pop_back();
      } else {
        return InvalidCharacter(c,
                                in_array ? "after array element" : "after object key:value pair");
      }
    }
  }

 private:
  // Skips whitespace; false at the end of the text.
  bool SkipSpace() {
    while (pos_ < text_.size() && IsSpace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    return pos_ < text_.size();
  }

  // An object key and the colon after it.
  std::optional<Error> ScanKey() {
    if (!SkipSpace())
      return UnexpectedEnd();
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c != '"')
      return InvalidCharacter(c, "looking for beginning of object key string");
    if (auto err = ScanString())
      return err;
    if (!SkipSpace())
      return UnexpectedEnd();
    c = static_cast<unsigned char>(text_[pos_]);
    if (c != ':')
      return InvalidCharacter(c, "after object key");
    ++pos_;
    return std::nullopt;
  }

  // A string, number or literal starting with `c` at pos_.
  std::optional<Error> ScanScalar(unsigned char c) {
    switch (c) {
      case '"':
        return ScanString();
      case 't':
        return ScanLiteral("true");
      case 'f':
        return ScanLiteral("false");
      case 'n':
        return ScanLiteral("null");
      default:
        if (c == '-' || IsDigit(c))
          return ScanNumber();
        return InvalidCharacter(c, "looking for beginning of value");
    }
  }

  std::optional<Error> ScanString() {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20)
        return InvalidCharacter(c, "in string literal");
      ++pos_;
      if (c != '\\')
        continue;
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      c = static_cast<unsigned char>(text_[pos_]);
      ++pos_;
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= text_.size())
              return UnexpectedEnd();
            c = static_cast<unsigned char>(text_[pos_]);
            if (!IsHexDigit(c))
              return InvalidCharacter(c, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return InvalidCharacter(c, "in string escape code");
      }
    }
  }

  // "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?. The number
  // ends at the first byte that cannot continue it; that byte is judged by
  // whatever follows a value (so "01" fails on the "1").
  std::optional<Error> ScanNumber() {
    if (text_[pos_] == '-') {
      ++pos_;
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (!IsDigit(c))
        return InvalidCharacter(c, "in numeric literal");
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      SkipDigits();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (!IsDigit(c))
        return InvalidCharacter(c, "after decimal point in numeric literal");
      SkipDigits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      if (text_[pos_] == '+' || text_[pos_] == '-') {
        ++pos_;
        if (pos_ >= text_.size())
          return UnexpectedEnd();
      }
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (!IsDigit(c))
        return InvalidCharacter(c, "in exponent of numeric literal");
      SkipDigits();
    }
    return std::nullopt;
  }

  void SkipDigits() {
    while (pos_ < text_.size() && IsDigit(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }

  // true, false or null; the first letter is already known to match.
  std::optional<Error> ScanLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (pos_ >= text_.size())
        return UnexpectedEnd();
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != static_cast<unsigned char>(word[i])) {
        std::string place = "in literal ";
        place.append(word);
        place += " (expecting '";
        place.push_back(word[i]);
        place += "')";
        return InvalidCharacter(c, place);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '[' or '{' for each open container
};

// ---------------------------------------------------------------------------
// Pass 2: decoding text that pass 1 has accepted. The grammar is known to
// hold here, so the decoder only looks at the bytes that decide what comes
// next; it still never reads past the end of the text.

// Maps a code point to the representative of its Unicode simple case folding
// class as far as ASCII letters are concerned: an ASCII letter to its lower
// case, and the two non-ASCII code points whose simple folding class holds an
// ASCII letter to that letter: U+017F LATIN SMALL LETTER LONG S (with s, S)
// and U+212A KELVIN SIGN (with k, K). Any other non-ASCII code point is
// returned unchanged; it cannot fold together with an ASCII letter.
char32_t FoldForAsciiMatch(char32_t r) {
  if (r >= 'A' && r <= 'Z')
    return r + ('a' - 'A');
  if (r == 0x017F)
    return 's';
  if (r == 0x212A)
    return 'k';
  return r;
}

// Whether `key` equals the ASCII field name `name` exactly or under Unicode
// simple case folding (compared code point by code point).
bool KeyMatchesField(std::string_view key, std::string_view name) {
  if (key == name)
    return true;
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size())
      return false;
    DecodedRune d = DecodeRune(key.substr(i));
    if (FoldForAsciiMatch(d.rune) != FoldForAsciiMatch(static_cast<unsigned char>(n))) {
      return false;
    }
    i += d.size;
  }
  return i == key.size();
}

struct FieldInfo {
  std::string_view name;
  std::string RouteEntry::*member;
};
constexpr FieldInfo kFields[] = {
    {"Pattern", &RouteEntry::Pattern},
    {"Static", &RouteEntry::Static},
    {"Unix", &RouteEntry::Unix},
    {"Tcp", &RouteEntry::Tcp},
};

const FieldInfo* FindField(std::string_view key) {
  for (const FieldInfo& field : kFields) {
    if (KeyMatchesField(key, field.name))
      return &field;
  }
  return nullptr;
}

// The JSON kind of the value starting with `c`, as named in mismatch texts.
std::string_view KindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Result<RouteConfig> Decode() {
    SkipSpace();
    char c = Peek();
    if (c == 'n')
      return RouteConfig{};
    if (c != '[') {
      return Error("cannot decode " + std::string(KindOf(c)) +
                   " into the route list: expected a list of entries");
    }
    RouteConfig config;
    ++pos_;
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        SkipSpace();
        c = Peek();
        if (c == '{') {
          DecodeEntry(config.emplace_back());
        } else if (c == 'n') {
          pos_ += 4;
          config.emplace_back();
        } else {
          Mismatch(c, "a route entry", "an entry");
          SkipValue();
        }
        SkipSpace();
        if (Peek() != ',')
          break;
        ++pos_;
      }
      ++pos_;  // ']'
    }
    if (mismatch_)
      return std::move(*mismatch_);
    return config;
  }

 private:
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }

  // Remembers the first type mismatch; later ones are only skipped.
  void Mismatch(char found, std::string_view target, std::string_view expected) {
    if (mismatch_)
      return;
    std::string text = "cannot decode ";
    text.append(KindOf(found));
    text += " into ";
    text.append(target);
    text += ": expected ";
    text.append(expected);
    mismatch_.emplace(std::move(text));
  }

  void DecodeEntry(RouteEntry& entry) {
    ++pos_;  // '{'
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      SkipSpace();
      DecodeString(key_);
      SkipSpace();
      ++pos_;  // ':'
      SkipSpace();
      const FieldInfo* field = FindField(key_);
      char c = Peek();
      if (field == nullptr) {
        SkipValue();
      } else if (c == '"') {
        DecodeString(entry.*field->member);
      } else if (c == 'n') {
        pos_ += 4;  // null leaves the field as it was
      } else {
        Mismatch(c, "field " + std::string(field->name), "text");
        SkipValue();
      }
      SkipSpace();
      if (Peek() != ',')
        break;
      ++pos_;
    }
    ++pos_;  // '}'
  }

  // Skips one complete value of any depth without recursion: the grammar is
  // already checked, so counting brackets (outside strings) is enough.
  void SkipValue() {
    std::size_t depth = 0;
    do {
      SkipSpace();
      if (pos_ >= text_.size())
        return;
      switch (text_[pos_]) {
        case '"':
          SkipString();
          break;
        case '[':
        case '{':
          ++depth;
          ++pos_;
          break;
        case ']':
        case '}':
          --depth;
          ++pos_;
          break;
        case ',':
        case ':':
          ++pos_;
          break;
        default:  // a number or a literal
          while (pos_ < text_.size() && !IsSpace(static_cast<unsigned char>(text_[pos_])) &&
                 text_[pos_] != ',' && text_[pos_] != ']' && text_[pos_] != '}') {
            ++pos_;
          }
      }
    } while (depth > 0);
  }

  void SkipString() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"')
        return;
      if (c == '\\')
        ++pos_;  // the escaped byte; \u's hex digits need no care
    }
  }

  // Four hex digits at pos_ (checked by pass 1).
  char32_t ReadHex4() {
    char32_t v = 0;
    for (int i = 0; i < 4 && pos_ < text_.size(); ++i, ++pos_) {
      v = (v << 4) | HexValue(static_cast<unsigned char>(text_[pos_]));
    }
    return v;
  }

  // Decodes the string at pos_ into `out` (replacing its contents). Bytes
  // that are not valid UTF-8 and escaped surrogates that are not part of a
  // valid pair each become U+FFFD.
  void DecodeString(std::string& out) {
    out.clear();
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      // Plain ASCII runs are copied as they stand.
      std::size_t start = pos_;
      while (pos_ < text_.size()) {
        auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b >= 0x80)
          break;
        ++pos_;
      }
      out.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size())
        return;

      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c >= 0x80) {
        DecodedRune d = DecodeRune(text_.substr(pos_));
        if (d.rune == 0xFFFD && d.size == 1) {
          AppendRune(out, 0xFFFD);
        } else {
          out.append(text_.substr(pos_, d.size));
        }
        pos_ += d.size;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= text_.size())
        return;
      char e = text_[pos_++];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          AppendRune(out, DecodeUnicodeEscape());
          break;
        default:
          out.push_back(e);
          break;  // '"', '\\', '/'
      }
    }
  }

  // The code point of a \u escape whose "\u" is consumed: a high surrogate
  // directly followed by an escaped low surrogate makes one code point; any
  // other surrogate becomes U+FFFD (the next escape is then read on its own).
  char32_t DecodeUnicodeEscape() {
    char32_t r = ReadHex4();
    if (r < 0xD800 || r > 0xDFFF)
      return r;
    if (r >= 0xDC00)
      return 0xFFFD;
    if (text_.substr(pos_, 2) != "\\u")
      return 0xFFFD;
    std::size_t after_high = pos_;
    pos_ += 2;
    char32_t low = ReadHex4();
    if (low >= 0xDC00 && low <= 0xDFFF)
      return 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
    pos_ = after_high;
    return 0xFFFD;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;
  std::optional<Error> mismatch_;
};

}  // namespace

Result<std::string> ReadRouteFile(const std::string& path) {
  return ReadWholeFile(path);
}

Result<RouteConfig> DecodeRouteConfig(std::string_view text) {
  if (auto err = SyntaxChecker(text).Check())
    return std::move(*err);
  return Decoder(text).Decode();
}

}  // namespace ostrel
