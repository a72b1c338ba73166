// A profile as the endpoints build it before encoding: sample types, samples
// made of a call stack and values, and the period. Stacks are code addresses,
// innermost first; addresses of callers are already moved back into their
// call instruction, so that every address symbolizes to its own line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ostrel::debug {

struct ValueType {
  std::string type;
  std::string unit;
};

// A frame known by its source position only (no code address).
struct SourcePosition {
  std::string function;
  std::string file;
  int line = 0;
  auto operator<=>(const SourcePosition&) const = default;
};

struct Sample {
  std::vector<std::uint64_t> stack;
  std::vector<SourcePosition> positions;  // used when `stack` is empty
  std::vector<std::int64_t> values;
  std::vector<std::pair<std::string, std::string>> labels;
};

struct Profile {
  std::vector<ValueType> sample_types;
  std::string default_sample_type;  // empty: the last one
  ValueType period_type;
  std::int64_t period = 0;
  std::int64_t time_nanos = 0;
  std::int64_t duration_nanos = 0;
  std::vector<Sample> samples;
  std::vector<std::string> comments;
};

// Renders `profile` in the pprof protocol-buffer format, gzip-compressed,
// with every address symbolized where the binary's debug information allows.
Result<std::string> EncodeProfile(const Profile& profile);

// The uncompressed protocol-buffer bytes (for tests and for gzip callers).
std::string EncodeProfileProto(const Profile& profile);

// `after` minus `before`: the values of `before` negated and merged into
// `after` by stack and labels; samples whose values all become 0 are dropped.
// Fails when the two do not have the same sample types.
Result<Profile> SubtractProfile(const Profile& before, const Profile& after);

// Gzip-compresses `data` (the format of the profile files).
Result<std::string> Gzip(std::string_view data);

// Nanoseconds since the Unix epoch.
std::int64_t NowNanos();

}  // namespace ostrel::debug
