// The input of the symbol lookup: words separated by "+", each an unsigned
// 64-bit number (decimal; "0x" hexadecimal; "0o" or a leading "0" octal;
// "0b" binary), read through a 4096-byte buffer that bounds one word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::debug {

inline constexpr std::size_t kSymbolBufferSize = 4096;

// The number a word stands for; nullopt when it is not one.
std::optional<std::uint64_t> ParseSymbolWord(std::string_view word);

// Splits input that arrives in pieces into words. A word together with its
// "+" must fit the buffer; a last word without "+" must leave room in it.
class SymbolWordReader {
 public:
  // Feeds the next piece; `on_word` runs for each complete word. Returns
  // false (and ignores all later input) once a word is too long.
  template <class F>
  bool Feed(std::string_view piece, F&& on_word) {
    if (failed_)
      return false;
    while (!piece.empty()) {
      std::size_t plus = piece.find('+');
      std::string_view part = piece.substr(0, plus);
      if (pending_.size() + part.size() + (plus == std::string_view::npos ? 0 : 1) >
          kSymbolBufferSize) {
        failed_ = true;
        return false;
      }
      if (plus == std::string_view::npos) {
        pending_.append(part);
        if (pending_.size() >= kSymbolBufferSize) {
          failed_ = true;
          return false;
        }
        return true;
      }
      if (pending_.empty()) {
        on_word(part);
      } else {
        pending_.append(part);
        on_word(std::string_view(pending_));
        pending_.clear();
      }
      piece.remove_prefix(plus + 1);
    }
    return true;
  }
  // The input has ended: the last word, if any, runs `on_word`.
  template <class F>
  void Finish(F&& on_word) {
    if (!failed_ && !pending_.empty())
      on_word(std::string_view(pending_));
    pending_.clear();
  }
  bool failed() const { return failed_; }
  // The reason text of a word that did not fit.
  static const char* TooLongText() { return "word longer than 4096 bytes"; }

 private:
  std::string pending_;
  bool failed_ = false;
};

}  // namespace ostrel::debug
