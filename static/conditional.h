// Conditional requests against a file's modification time (RFC 9110,
// section 13). Files served from a directory carry no entity tags, so an
// entity tag in a request never matches; only "*" does.
//
// Everything here is pure: the handler reads the header values, calls
// EvaluatePreconditions and writes the answer it decides on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// A modification time: seconds and nanoseconds since the Unix epoch (as
// struct timespec holds it: `seconds` is rounded down, `nanos` is 0..999999999).
// Exactly the epoch counts as unset: no Last-Modified is sent for it and the
// date preconditions are not evaluated against it.
struct ModTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  bool IsUnset() const { return seconds == 0 && nanos == 0; }
  // Comparisons against HTTP dates use whole seconds.
  std::int64_t WholeSeconds() const { return seconds; }
};

// The "Last-Modified" value for `mtime`: an IMF-fixdate in GMT, or "" when
// the time is unset.
std::string LastModifiedText(ModTime mtime);
// The same value appended to `out`.
void AppendLastModified(std::string& out, ModTime mtime);

enum class PreconditionResult { kNone, kTrue, kFalse };

// Scans an If-Match / If-None-Match list from the left: whitespace (space,
// tab, CR, LF) and empty elements are skipped; "*" ends the scan as a match;
// any other element must be an entity tag (optionally "W/", then a quoted
// string of the bytes 0x21, 0x23..0x7E, 0x80..0xFF) followed by whitespace,
// a comma or the end; a malformed element ends the scan without a match.
// Returns whether "*" was found.
bool EntityTagListHasStar(std::string_view list);

// Whether `value` is a single entity tag (nothing but whitespace around it).
bool IsEntityTag(std::string_view value);

// The single precondition checks, for the method and modification time of
// the request and file. Empty header values count as absent.
PreconditionResult CheckIfMatch(std::string_view if_match);
PreconditionResult CheckIfUnmodifiedSince(std::string_view if_unmodified_since, ModTime mtime);
PreconditionResult CheckIfNoneMatch(std::string_view if_none_match);
PreconditionResult CheckIfModifiedSince(std::string_view method, std::string_view if_modified_since,
                                        ModTime mtime);
// If-Range, for a request that carries one (an empty value included): true
// only when it is an HTTP date in the same whole second as `mtime`.
PreconditionResult CheckIfRange(std::string_view method, std::optional<std::string_view> if_range,
                                ModTime mtime);

// The first values of the request headers the evaluation looks at. Every
// field but `if_range` treats an empty value as absent; If-Range is evaluated
// whenever the request carries the field.
struct ConditionalHeaders {
  std::string_view if_match;
  std::string_view if_unmodified_since;
  std::string_view if_none_match;
  std::string_view if_modified_since;
  std::string_view range;
  std::optional<std::string_view> if_range;
};

enum class PreconditionOutcome {
  kServe,               // go on; `range` is the Range value to honour ("" for none)
  kNotModified,         // answer 304
  kPreconditionFailed,  // answer 412
};

struct PreconditionDecision {
  PreconditionOutcome outcome = PreconditionOutcome::kServe;
  std::string_view range;  // a view into ConditionalHeaders::range
};

// Evaluates the preconditions of a request for a file, in this order:
// If-Match, else If-Unmodified-Since (false: 412); If-None-Match (false: 304
// for GET and HEAD, 412 otherwise), else If-Modified-Since (false: 304); then
// whether the Range survives If-Range.
PreconditionDecision EvaluatePreconditions(std::string_view method, const ConditionalHeaders& h,
                                           ModTime mtime);

}  // namespace ostrel
