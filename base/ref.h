// Ref<T>: a counted reference to an object that lives as long as anything
// still refers to it: a connection held by its pending reads, posted jobs and
// running tasks, whichever ends last. T supplies Retain() and Release(), the
// last Release() deleting it (RefCounted below, or its own when the count
// must sit in a particular place of the object).
//
// Objects of one shard only: the count is not atomic. State shared between
// threads (the backend pools) uses std::shared_ptr.
#pragma once

#include <utility>

namespace ostrel {

template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {
    if (object_ != nullptr)
      object_->Retain();
  }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr)
      object_->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// The count for a class whose last reference deletes it.
template <class Derived>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void Retain() { ++refs_; }
  void Release() {
    if (--refs_ == 0)
      delete static_cast<Derived*>(this);
  }

 protected:
  ~RefCounted() = default;

 private:
  int refs_ = 0;
};

}  // namespace ostrel
