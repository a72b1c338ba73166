#pragma once

#include <string_view>

namespace ostrel {

// The text of the status line for `code`, or "" for codes without one.
std::string_view ReasonPhrase(int code);

}  // namespace ostrel
