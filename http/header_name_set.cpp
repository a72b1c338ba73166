/*
 * Stores distinct field names in insertion order, the first eight in an inline array and later
 * ones in a vector. Lookups scan the inline names one by one until the ninth name brings in a hash
 * table that holds indices instead of names. Insert looks a name up before adding it.
 */
#include "http/header_name_set.h"

#include "base/strings.h"

namespace ostrel {

std::uint64_t HeaderNameSet::Hash(std::string_view name) {
  // FNV-1a over the lower-cased bytes.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(ToLowerAscii(c));
    h *= 1099511628211ull;
  }
  return h;
}

std::size_t HeaderNameSet::Probe(std::string_view name, std::uint64_t hash) const {
  std::size_t mask = slots_.size() - 1;
  // Capacities start at 32 and only double, so the mask wraps the index correctly. The walk ends
  // because the table always keeps empty slots.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = slots_[i];
    if (slot == 0)
      return i;
    ++comparisons_;
    if (EqualFoldAscii(At(slot - 1), name))
      return i;
  }
}

void HeaderNameSet::Rehash(std::size_t capacity) {
  slots_.assign(capacity, 0);
  // The stored names are known to differ, so finding an empty slot is enough and no comparison is
  // counted.
  for (std::size_t i = 0; i < size_; ++i) {
    std::string_view name = At(i);
    std::size_t mask = capacity - 1;
    std::size_t at = Hash(name) & mask;
    while (slots_[at] != 0)
      at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

bool HeaderNameSet::Contains(std::string_view name) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < size_; ++i) {
      ++comparisons_;
      if (EqualFoldAscii(inline_[i], name))
        return true;
    }
    return false;
  }
  return slots_[Probe(name, Hash(name))] != 0;
}

void HeaderNameSet::Insert(std::string_view name) {
  if (Contains(name))
    return;
  if (size_ < kInline) {
    inline_[size_++] = name;
    return;
  }
  more_.push_back(name);
  ++size_;
  // The table stays at most half full.
  if (slots_.size() < 2 * size_) {
    // Nine names give 32 slots; the seventeenth needs 34, so the table grows to 64. Rehash also
    // places the new name, since size_ already counts it.
    std::size_t capacity = slots_.empty() ? 4 * kInline : slots_.size();
    while (capacity < 2 * size_)
      capacity *= 2;
    Rehash(capacity);
    return;
  }
  slots_[Probe(name, Hash(name))] = static_cast<std::uint32_t>(size_);
}

void HeaderNameSet::Clear() {
  size_ = 0;
  more_.clear();
  slots_.clear();
  comparisons_ = 0;
}

}  // namespace ostrel
