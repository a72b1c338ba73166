// Reading a whole file given by the operator (the route file, the TLS
// certificate and key).
#pragma once

#include <string>

#include "base/result.h"

namespace ostrel {

// The file's bytes. Errors: "open <path>: <reason>" or "read <path>:
// <reason>", with the path exactly as given and the system's text for the
// failure (a directory fails to read with "Is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace ostrel
