// Reading files: a whole file given by the operator (the route file, the
// TLS certificate and key), and parts of an open file served as a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace ostrel {

// The file's bytes. Errors: "open <path>: <reason>" or "read <path>:
// <reason>", with the path exactly as given and the system's text for the
// failure (a directory fails to read with "Is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

// Reads at least one and at most `n` bytes of the open file `fd` at `offset`
// into `buf`. The caller knows the file's length, so a file that ends first
// fails ("unexpected EOF", kTruncated); a failed read gives "read: <reason>".
Result<std::size_t> PreadSome(int fd, char* buf, std::size_t n, std::int64_t offset);
// Reads exactly `n` bytes, with PreadSome's failures.
Result<void> PreadExactly(int fd, char* buf, std::size_t n, std::int64_t offset);

}  // namespace ostrel
