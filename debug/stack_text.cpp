/*
 * Appends call stacks to a caller's string, either as raw addresses on one line or as symbolized
 * lines.
 */
#include "debug/stack_text.h"

#include <cstdio>

#include "debug/symbolizer.h"

namespace ostrel::debug {

void AppendAddresses(std::string& out, const std::vector<std::uint64_t>& stack) {
  out += " @";
  // A space, "0x", 16 digits and the closing zero take 20 bytes.
  char buf[24];
  for (std::uint64_t a : stack) {
    std::snprintf(buf, sizeof buf, " %#llx", static_cast<unsigned long long>(a));
    out += buf;
  }
  out += '\n';
}

void AppendSymbolizedStack(std::string& out, const std::vector<std::uint64_t>& stack) {
  char buf[24];
  for (std::uint64_t a : stack) {
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(a));
    std::vector<SourceFrame> frames = SymbolizeAddress(a);
    // An unresolved address keeps a line of its own, so the stack shows no silent gap.
    if (frames.empty()) {
      out += "#\t";
      out += buf;
      out += "\t??\n";
      continue;
    }
    // Inlined frames repeat the address they share.
    for (const SourceFrame& f : frames) {
      out += "#\t";
      out += buf;
      out += '\t';
      out += f.function;
      if (!f.file.empty()) {
        out += '\t';
        out += f.file;
        out += ':';
        out += std::to_string(f.line);
      }
      out += '\n';
    }
  }
}

}  // namespace ostrel::debug
