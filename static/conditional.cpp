/*
 * Decides from a request's conditional headers and the file's modification time whether to serve,
 * answer not modified or fail the precondition, and whether the Range header still counts. The
 * file has no entity tag of its own, so tag lists can match only through "*".
 * EvaluatePreconditions runs the checks in a fixed order; kNone from a tag check means its header
 * is absent, which lets the matching date check decide instead.
 */
#include "static/conditional.h"

#include "base/http_date.h"

namespace ostrel {
namespace {

bool IsListSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t SkipListSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsListSpace(s[i]))
    ++i;
  return i;
}

// Takes 0x21, 0x23 to 0x7E and 0x80 upwards, which leaves out controls, the space, the quote and
// DEL. The parameter is unsigned so that bytes from 0x80 do not compare as negative.
bool IsEtagChar(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

// Scans one entity tag starting at `i`. Returns the index just past its
// closing quote, or npos when there is no well-formed tag there.
std::size_t ScanEntityTag(std::string_view s, std::size_t i) {
  // substr throws when i is past the end, so callers must pass at most s.size(); SkipListSpace
  // keeps to that.
  if (s.substr(i, 2) == "W/")
    i += 2;
  if (i >= s.size() || s[i] != '"')
    return std::string_view::npos;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"')
      return i + 1;
    if (!IsEtagChar(c))
      return std::string_view::npos;
  }
  return std::string_view::npos;
}

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

void AppendLastModified(std::string& out, ModTime mtime) {
  if (!mtime.IsUnset())
    AppendHttpDate(out, mtime.WholeSeconds());
}

std::string LastModifiedText(ModTime mtime) {
  std::string text;
  AppendLastModified(text, mtime);
  return text;
}

// Walks the list until it finds a star or something malformed. A list of "a", * has one, while "a"
// "b", * stops at the missing comma and counts as having none, even though a star follows.
bool EntityTagListHasStar(std::string_view list) {
  std::size_t i = 0;
  while (true) {
    i = SkipListSpace(list, i);
    if (i >= list.size())
      return false;
    if (list[i] == ',') {
      ++i;
      continue;
    }
    std::size_t end;
    if (list[i] == '*') {
      end = i + 1;
    } else {
      end = ScanEntityTag(list, i);
      if (end == std::string_view::npos)
        return false;
    }
    // An element ends at whitespace, a comma or the end of the list.
    std::size_t next = SkipListSpace(list, end);
    if (next < list.size() && list[next] != ',')
      return false;
    if (list[i] == '*')
      return true;
    // next is at a comma or at the end, both past the element just read, so the loop always
    // advances.
    i = next;
  }
}

bool IsEntityTag(std::string_view value) {
  std::size_t i = SkipListSpace(value, 0);
  std::size_t end = ScanEntityTag(value, i);
  // The tag must fill the value apart from surrounding whitespace; a list of two tags is not an
  // entity tag.
  return end != std::string_view::npos && SkipListSpace(value, end) == value.size();
}

PreconditionResult CheckIfMatch(std::string_view if_match) {
  if (if_match.empty())
    return PreconditionResult::kNone;
  return EntityTagListHasStar(if_match) ? PreconditionResult::kTrue : PreconditionResult::kFalse;
}

PreconditionResult CheckIfUnmodifiedSince(std::string_view if_unmodified_since, ModTime mtime) {
  if (if_unmodified_since.empty() || mtime.IsUnset())
    return PreconditionResult::kNone;
  std::optional<std::int64_t> date = ParseHttpDate(if_unmodified_since);
  if (!date)
    return PreconditionResult::kNone;
  // HTTP dates carry whole seconds, so the file's time is compared without its fraction. Otherwise
  // a file changed at 10.7 s would look newer than its own Last-Modified of 10 s.
  return mtime.WholeSeconds() <= *date ? PreconditionResult::kTrue : PreconditionResult::kFalse;
}

PreconditionResult CheckIfNoneMatch(std::string_view if_none_match) {
  if (if_none_match.empty())
    return PreconditionResult::kNone;
  // The sense is the reverse of If-Match: a star matches the existing file, which makes this
  // condition false.
  return EntityTagListHasStar(if_none_match) ? PreconditionResult::kFalse
                                             : PreconditionResult::kTrue;
}

PreconditionResult CheckIfModifiedSince(std::string_view method, std::string_view if_modified_since,
                                        ModTime mtime) {
  if (!IsGetOrHead(method) || if_modified_since.empty() || mtime.IsUnset()) {
    return PreconditionResult::kNone;
  }
  std::optional<std::int64_t> date = ParseHttpDate(if_modified_since);
  if (!date)
    return PreconditionResult::kNone;
  return mtime.WholeSeconds() <= *date ? PreconditionResult::kFalse : PreconditionResult::kTrue;
}

PreconditionResult CheckIfRange(std::string_view method, std::optional<std::string_view> if_range,
                                ModTime mtime) {
  if (!IsGetOrHead(method) || !if_range)
    return PreconditionResult::kNone;
  // No entity tag of ours can match. A modification time of exactly the epoch
  // is still a real date here and compares like any other.
  if (IsEntityTag(*if_range))
    return PreconditionResult::kFalse;
  std::optional<std::int64_t> date = ParseHttpDate(*if_range);
  if (!date)
    return PreconditionResult::kFalse;
  // Needs the same second, not merely a date that is no earlier: the client's partial copy fits
  // only the version it was taken from.
  return *date == mtime.WholeSeconds() ? PreconditionResult::kTrue : PreconditionResult::kFalse;
}

PreconditionDecision EvaluatePreconditions(std::string_view method, const ConditionalHeaders& h,
                                           ModTime mtime) {
  PreconditionResult check = CheckIfMatch(h.if_match);
  // The date is consulted only when If-Match is absent; a star there already settles the matter,
  // whatever the date says.
  if (check == PreconditionResult::kNone) {
    check = CheckIfUnmodifiedSince(h.if_unmodified_since, mtime);
  }
  if (check == PreconditionResult::kFalse)
    return {PreconditionOutcome::kPreconditionFailed, {}};

  switch (CheckIfNoneMatch(h.if_none_match)) {
    case PreconditionResult::kFalse:
      // For GET and HEAD a match means the client's copy is still good; for other methods it means
      // the request must not go ahead.
      return {IsGetOrHead(method) ? PreconditionOutcome::kNotModified
                                  : PreconditionOutcome::kPreconditionFailed,
              {}};
    case PreconditionResult::kNone:
      if (CheckIfModifiedSince(method, h.if_modified_since, mtime) == PreconditionResult::kFalse) {
        return {PreconditionOutcome::kNotModified, {}};
      }
      break;
    // If-None-Match was present and passed, so If-Modified-Since is ignored even if its date alone
    // would give not modified.
    case PreconditionResult::kTrue:
      break;
  }

  // A failed If-Range is no error: the range is dropped and the whole file served. An absent
  // If-Range gives kNone, which keeps the range.
  if (h.range.empty() || CheckIfRange(method, h.if_range, mtime) == PreconditionResult::kFalse) {
    return {PreconditionOutcome::kServe, {}};
  }
  return {PreconditionOutcome::kServe, h.range};
}

}  // namespace ostrel
