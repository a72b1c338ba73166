// Media types by file extension: a built-in table, overridden by the host's
// mime.types files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace ostrel {

// A media type parsed after RFC 9110, section 8.3.1: type "/" subtype, then
// parameters "; name=value" (value a token or a quoted string).
struct MediaType {
  std::string type;  // "type/subtype", lower-cased
  // Names lower-cased, values unquoted, sorted by name; no name twice.
  std::vector<std::pair<std::string, std::string>> params;

  // "type/subtype; name=value; ..." (values quoted where they are not tokens).
  std::string Format() const;
  const std::string* Param(std::string_view name) const;
};

std::optional<MediaType> ParseMediaType(std::string_view text);

// The extension of a file's base name: from the last "." on, the dot
// included; "" when the name has no dot.
std::string_view ExtensionOf(std::string_view base_name);

class MediaTypeTable {
 public:
  // The built-in rows, then each file of `mime_types_files` in turn (lines
  // "type/subtype ext1 ext2 ..." with "#" comments); later files override
  // earlier ones and every file overrides the built-in rows. Missing or
  // unreadable files are skipped.
  explicit MediaTypeTable(std::span<const std::string> mime_types_files);

  // The process-wide table over the host's files, built on first use.
  static const MediaTypeTable& Default();

  // The media type for `extension` (with its dot), looked up exactly and then
  // lower-cased; "" when the table has none.
  std::string_view Lookup(std::string_view extension) const;

 private:
  // Adds one registration by the host's rules: values that do not parse as a
  // media type are skipped, a "text/" type without charset gets
  // "; charset=utf-8", and ".js" registered as plain text is ignored.
  void AddHostRegistration(std::string_view extension, std::string_view media_type);
  void LoadMimeTypesFile(const std::string& path);

  std::unordered_map<std::string, std::string, StringViewHash, std::equal_to<>> by_extension_;
};

}  // namespace ostrel
