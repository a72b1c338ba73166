// Error values that carry the exact human-readable text of a failure, and
// Result<T>, the value-or-error that operations return across modules.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace ostrel {

// What kind of failure an Error is, for the few places where code decides
// by it; the text is what users and logs see.
enum class ErrorKind {
  kOther,
  kNotSupported,  // the operation does not exist on this kind of object
  kInvalidPort,   // a port number out of range
  kInvalidRange,  // a Range value that cannot be read
  kCanceled,      // the request's context fired
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit Error(const char* text) : text_(text) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace ostrel
