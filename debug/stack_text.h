// Text renderings of stacks for the debug=1 forms of the profiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::debug {

// " @ 0x... 0x..." and a line feed.
void AppendAddresses(std::string& out, const std::vector<std::uint64_t>& stack);
// One line per frame, inlined functions included:
// "#\t0x4a5b10\tnamespace::Function()\t/path/file.cpp:123".
void AppendSymbolizedStack(std::string& out, const std::vector<std::uint64_t>& stack);

}  // namespace ostrel::debug
