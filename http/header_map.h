// HeaderMap: HTTP fields with canonical names, values in arrival order and
// case-insensitive lookup. Names and values live in a block arena owned by
// the map, so the views it hands out stay valid until Clear() and building a
// map costs no allocation per field once the map has been used. A map that
// is destroyed leaves its field array and first block to the next map built
// on the same thread, so short-lived maps (a proxied request's and its
// answer's) cost no allocation either.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  HeaderMap() = default;
  ~HeaderMap();
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;

  // Appends a value; `name` is canonicalised.
  void Add(std::string_view name, std::string_view value);
  // Appends a value when `name` is a token (canonicalised); adds nothing and
  // returns false otherwise. Checks and canonicalises in one pass.
  bool TryAdd(std::string_view name, std::string_view value);
  // Appends a value under a name the caller knows to be canonical already.
  void AddCanonical(std::string_view name, std::string_view value);
  // A field built from pieces that several fields may share: each piece is
  // copied into the map's storage once (a name canonicalised, `name` being
  // a token), and fields of stored pieces are added without a copy. A
  // stored piece stays valid until Clear().
  std::string_view StoreName(std::string_view name);
  std::string_view StoreValue(std::string_view value) { return Store(value); }
  void AddStored(std::string_view name, std::string_view value);
  // Replaces all values of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  // Set for a name the caller knows to be canonical already (a constant
  // such as "Content-Type"): spares canonicalising it on every answer.
  void SetCanonical(std::string_view name, std::string_view value);
  // Removes all values of `name`.
  void Del(std::string_view name);
  // Removes every field whose name satisfies `pred`, in one pass.
  template <class Pred>
  void DelIf(Pred&& pred);

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The first field of `name`, or nullptr.
  const Field* Find(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  template <class F>
  void ForEachValue(std::string_view name, F&& f) const;

  // All fields in the order they were added.
  std::span<const Field> fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Bytes of storage the map holds, used or not.
  std::size_t capacity_bytes() const;

  // Runs `fn(arg)` once, right before the next change to the map (and not
  // at all if the map is cleared first). Lets a writer copy the fields only
  // when a handler changes them after they were fixed.
  void OnNextChange(void (*fn)(void*), void* arg) {
    before_change_ = fn;
    before_change_arg_ = arg;
  }

  // Removes every field; keeps one storage block for the next use.
  void Clear();

  // Takes the fields of `from` in place of this map's own, without copying
  // them: the two maps trade their storage, and `from` is left empty with
  // what this map held (cleared). Views into `from`'s fields stay valid and
  // now belong to this map. A relay hands a received message's fields on
  // this way.
  void AdoptFields(HeaderMap& from);

 private:
  // Room for `n` more bytes in the arena (n > 0).
  char* Reserve(std::size_t n);
  std::string_view Store(std::string_view s);
  // Copies a name and its value next to each other, with one check for room.
  Field StoreField(std::string_view name, std::string_view value);
  // Gives an empty map room for a typical message's fields.
  void ReserveFields();
  // Set's work; `canonical` tells whether `name` needs no canonicalising.
  void SetImpl(std::string_view name, std::string_view value, bool canonical);
  void CopyFrom(const HeaderMap& other);
  void BeforeChange() {
    if (before_change_ != nullptr) {
      auto fn = before_change_;
      before_change_ = nullptr;
      fn(before_change_arg_);
    }
  }

  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  std::vector<Field> fields_;
  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // bytes used in blocks_.back()
  void (*before_change_)(void*) = nullptr;
  void* before_change_arg_ = nullptr;
};

bool HeaderNameEquals(std::string_view a, std::string_view b);

template <class Pred>
void HeaderMap::DelIf(Pred&& pred) {
  BeforeChange();
  std::erase_if(fields_, [&](const Field& f) { return pred(f.name); });
}

template <class F>
void HeaderMap::ForEachValue(std::string_view name, F&& f) const {
  for (const Field& field : fields_) {
    if (HeaderNameEquals(field.name, name))
      f(field.value);
  }
}

}  // namespace ostrel
