// HeaderNameSet: a set of field names compared without regard to ASCII
// case, with constant-time lookups however many names it holds. Code that
// checks every field of a message against a list of names taken from the
// message itself (the names in "Connection", announced trailers) uses it, so
// that its work stays linear in the size of the message whatever a client or
// backend puts there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel {

class HeaderNameSet {
 public:
  // Adds `name` (the set keeps the view: the bytes must outlive the set).
  // A name already present is not added again.
  void Insert(std::string_view name);
  bool Contains(std::string_view name) const;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void Clear();

  // Name comparisons made so far by Insert and Contains: lets tests check
  // that the work done grows linearly with the input.
  std::size_t comparisons() const { return comparisons_; }

 private:
  // Up to this many names are kept inline and compared one by one; beyond,
  // they go to a hash table.
  static constexpr std::size_t kInline = 8;

  std::string_view At(std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  static std::uint64_t Hash(std::string_view name);
  // The slot of `name` in the table, or of the empty slot where it belongs.
  std::size_t Probe(std::string_view name, std::uint64_t hash) const;
  void Rehash(std::size_t capacity);

  std::array<std::string_view, kInline> inline_;
  std::vector<std::string_view> more_;
  std::size_t size_ = 0;
  // Open addressing: 0 marks an empty slot, otherwise the name's index + 1.
  std::vector<std::uint32_t> slots_;
  mutable std::size_t comparisons_ = 0;
};

}  // namespace ostrel
