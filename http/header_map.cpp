/*
 * Keeps header fields in order as pairs of views, whose bytes normally lie in character blocks the
 * map owns. Adding a field copies its name and value into the newest block and appends the views;
 * replacing or deleting one drops only the views, and the bytes stay until the blocks are cleared
 * or freed. Adds, sets and deletes call BeforeChange() before they touch fields_. A destroyed map
 * leaves its storage to later maps of the same thread.
 */
#include "http/header_map.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/thread_spares.h"

namespace ostrel {
namespace {
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kTypicalFields = 8;

// Storage that destroyed maps leave to the next maps of the same thread:
// field arrays of a modest size, and block lists holding one ordinary block.
constexpr std::size_t kSpareCount = 16;
}  // namespace

HeaderMap::~HeaderMap() {
  // Arrays with room for 8 to 32 fields are passed on, emptied first because their views point
  // into blocks this map is about to give up.
  if (fields_.capacity() >= kTypicalFields && fields_.capacity() <= 4 * kTypicalFields) {
    fields_.clear();
    ThreadSpares<std::vector<Field>, kSpareCount>::Give(std::move(fields_));
  }
  if (!blocks_.empty() && blocks_.front().size == kBlockSize) {
    // Reserve() relies on a spare list holding exactly one block of kBlockSize.
    blocks_.resize(1);
    ThreadSpares<std::vector<Block>, kSpareCount>::Give(std::move(blocks_));
  }
}

void HeaderMap::ReserveFields() {
  if (fields_.capacity() == 0 && !ThreadSpares<std::vector<Field>, kSpareCount>::Take(fields_))
    fields_.reserve(kTypicalFields);
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  return EqualFoldAscii(a, b);
}

HeaderMap::HeaderMap(const HeaderMap& other) {
  CopyFrom(other);
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this != &other) {
    // Clear() resets before_change_, so BeforeChange() has to come first.
    BeforeChange();
    Clear();
    CopyFrom(other);
  }
  return *this;
}

// Every field gets bytes in this map's own blocks, even one that AddStored() put into the other
// map as bare views.
void HeaderMap::CopyFrom(const HeaderMap& other) {
  ReserveFields();
  fields_.reserve(other.fields_.size());
  for (const Field& f : other.fields_)
    fields_.push_back(StoreField(f.name, f.value));
}

char* HeaderMap::Reserve(std::size_t n) {
  // used_ counts only the newest block; the tail of an older one stays unused. With 1000 of 1024
  // bytes taken, a request for 50 opens a block of 2048, and one for 5000 a block of 5000.
  if (blocks_.empty() || blocks_.back().size - used_ < n) {
    used_ = 0;
    bool reused = blocks_.empty() && n <= kBlockSize &&
                  ThreadSpares<std::vector<Block>, kSpareCount>::Take(blocks_);
    if (!reused) {
      // Blocks double, so that a head of many fields takes a few large
      // allocations (the largest mapped apart from the heap and returned to
      // the system when freed) instead of thousands of small ones that
      // scatter over every thread's heap.
      std::size_t size = blocks_.empty() ? kBlockSize : 2 * blocks_.back().size;
      size = std::max(size, n);
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
    }
  }
  // Growing blocks_ moves the owning pointers but not the characters, so views handed out earlier
  // stay valid.
  char* dst = blocks_.back().data.get() + used_;
  used_ += n;
  return dst;
}

std::string_view HeaderMap::Store(std::string_view s) {
  if (s.empty())
    return {};
  char* dst = Reserve(s.size());
  std::memcpy(dst, s.data(), s.size());
  return {dst, s.size()};
}

// Name and value share one reservation, which lets TryAdd() take both back with a single
// subtraction.
HeaderMap::Field HeaderMap::StoreField(std::string_view name, std::string_view value) {
  std::size_t n = name.size() + value.size();
  if (n == 0)
    return {};
  char* dst = Reserve(n);
  // Either may be empty, with no bytes behind it to copy from.
  if (!name.empty())
    std::memcpy(dst, name.data(), name.size());
  if (!value.empty())
    std::memcpy(dst + name.size(), value.data(), value.size());
  return {std::string_view(dst, name.size()),
          value.empty() ? std::string_view() : std::string_view(dst + name.size(), value.size())};
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  BeforeChange();
  ReserveFields();
  Field stored = StoreField(name, value);
  // A name with a byte outside the token set is kept exactly as given.
  char* p = const_cast<char*>(stored.name.data());
  if (!CanonicalizeHeaderKey(p, name.size()))
    std::memcpy(p, name.data(), name.size());
  fields_.push_back(stored);
}

bool HeaderMap::TryAdd(std::string_view name, std::string_view value) {
  if (name.empty())
    return false;
  Field stored = StoreField(name, value);
  if (!CanonicalizeHeaderKey(const_cast<char*>(stored.name.data()), name.size())) {
    // If the field had opened a new block, that block stays, with used_ back at 0.
    used_ -= name.size() + value.size();  // stored last in the newest block
    return false;
  }
  BeforeChange();
  ReserveFields();
  fields_.push_back(stored);
  return true;
}

// The name is stored as given, so the caller must pass it in canonical form; lookups ignore case
// either way.
void HeaderMap::AddCanonical(std::string_view name, std::string_view value) {
  BeforeChange();
  ReserveFields();
  fields_.push_back(StoreField(name, value));
}

std::string_view HeaderMap::StoreName(std::string_view name) {
  std::string_view stored = Store(name);
  CanonicalizeHeaderKey(const_cast<char*>(stored.data()), stored.size());
  return stored;
}

// Copies nothing: the bytes behind both views must outlive their use here, as those from
// StoreName() of this map do until it is cleared.
void HeaderMap::AddStored(std::string_view name, std::string_view value) {
  BeforeChange();
  ReserveFields();
  fields_.push_back({name, value});
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  SetImpl(name, value, false);
}

void HeaderMap::SetCanonical(std::string_view name, std::string_view value) {
  SetImpl(name, value, true);
}

// Compacts fields_ in place. Setting "A" on A, B, a, C gives the first A the new value, skips a
// and moves C down, leaving A, B, C; the first match keeps its place and spelling.
void HeaderMap::SetImpl(std::string_view name, std::string_view value, bool canonical) {
  BeforeChange();
  // Store first: `value` may be a view into this map.
  std::string_view stored = Store(value);
  bool found = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Field f = fields_[i];
    if (HeaderNameEquals(f.name, name)) {
      if (found)
        continue;
      found = true;
      f.value = stored;
    }
    fields_[out++] = f;
  }
  fields_.resize(out);
  if (!found) {
    // The field is added with an empty value and then pointed at the stored one, so the value is
    // not copied twice. An index is kept because the append may move the array.
    std::size_t before = fields_.size();
    if (canonical) {
      AddCanonical(name, {});
    } else {
      Add(name, {});
    }
    fields_[before].value = stored;
  }
}

void HeaderMap::Del(std::string_view name) {
  BeforeChange();
  std::erase_if(fields_, [&](const Field& f) { return HeaderNameEquals(f.name, name); });
}

// Returns the first match; the pointer is good only until fields_ changes.
const HeaderMap::Field* HeaderMap::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.name, name))
      return &f;
  }
  return nullptr;
}

// A missing field and an empty value look the same here; Find() tells them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f ? f->value : std::string_view();
}

std::size_t HeaderMap::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const Field& f : fields_)
    n += HeaderNameEquals(f.name, name);
  return n;
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.name, name))
      out.push_back(f.value);
  }
  return out;
}

std::size_t HeaderMap::capacity_bytes() const {
  std::size_t bytes = fields_.capacity() * sizeof(Field);
  for (const Block& b : blocks_)
    bytes += b.size;
  return bytes;
}

void HeaderMap::AdoptFields(HeaderMap& from) {
  if (&from == this)
    return;
  BeforeChange();
  from.BeforeChange();
  // The views point into the blocks and used_ belongs to the newest block, so all three must
  // change hands together. The old storage of this map goes to `from`, where Clear() empties it
  // for reuse.
  fields_.swap(from.fields_);
  blocks_.swap(from.blocks_);
  std::swap(used_, from.used_);
  from.Clear();
}

void HeaderMap::Clear() {
  before_change_ = nullptr;
  fields_.clear();
  if (blocks_.size() > 1) {
    // Keep the first block only when it is the ordinary size.
    blocks_.resize(1);
  }
  // A long first field can make the first block larger than kBlockSize; it is freed here, so a
  // cleared map holds at most 1024 bytes of characters. A block that is kept gets overwritten from
  // its start, which ends the life of all earlier views into it.
  if (!blocks_.empty() && blocks_.front().size != kBlockSize)
    blocks_.clear();
  used_ = 0;
}

}  // namespace ostrel
