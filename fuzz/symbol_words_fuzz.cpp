// The symbol lookup's input: split into words in pieces of any size, each
// word parsed as a number. Whole input and piecewise feeding must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "debug/symbol_words.h"

using ostrel::debug::ParseSymbolWord;
using ostrel::debug::SymbolWordReader;

namespace {

std::vector<std::string> Words(std::string_view input, std::size_t piece, bool& failed) {
  std::vector<std::string> words;
  auto on_word = [&](std::string_view w) {
    words.emplace_back(w);
    (void)ParseSymbolWord(w);
  };
  SymbolWordReader reader;
  failed = false;
  for (std::size_t i = 0; i < input.size() && !failed; i += piece)
    failed = !reader.Feed(input.substr(i, piece), on_word);
  if (!failed)
    reader.Finish(on_word);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t piece = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false;
  bool failed_pieces = false;
  std::vector<std::string> whole = Words(input, input.size() + 1, failed_whole);
  std::vector<std::string> pieces = Words(input, piece, failed_pieces);
  if (failed_whole != failed_pieces || (!failed_whole && whole != pieces))
    __builtin_trap();
  for (const std::string& w : whole) {
    if (w.size() >= ostrel::debug::kSymbolBufferSize)
      __builtin_trap();  // the buffer bounds every word
  }
  return 0;
}
