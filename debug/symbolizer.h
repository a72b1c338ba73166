// Code addresses to function names, source files and lines, from the
// program's symbol tables and DWARF debug information (elfutils' libdwfl),
// and the executable mappings of the process with their build ids. One
// process-wide instance behind a lock: lookups are rare (profile requests)
// and cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::debug {

struct SourceFrame {
  std::string function;  // demangled
  std::string file;
  int line = 0;
};

// The frames of the code at `address`: the innermost inlined function first,
// the function that holds the code last. Empty when nothing is known.
std::vector<SourceFrame> SymbolizeAddress(std::uint64_t address);

// The demangled name of the function whose symbol covers `address`, or an
// empty text when the address lies in no function.
std::string FunctionNameAt(std::uint64_t address);

struct CodeMapping {
  std::uint64_t start = 0;   // first byte of the executable segment in memory
  std::uint64_t limit = 0;   // one past the last
  std::uint64_t offset = 0;  // file offset of `start`
  std::string file;
  std::string build_id;  // lower-case hex, empty when the file has none
};

// The executable segments of the program and its libraries, the program
// first.
std::vector<CodeMapping> CodeMappings();

}  // namespace ostrel::debug
