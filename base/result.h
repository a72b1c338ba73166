// Error values that carry the exact human-readable text of a failure, and
// Result<T>, the value-or-error that operations return across modules.
#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace ostrel {

// What kind of failure an Error is: code that decides on a failure looks
// at its kind (and, for kSystem, its code), never at its text, which is what
// users and logs see.
enum class ErrorKind {
  kOther,
  kNotSupported,  // the operation does not exist on this kind of object
  kInvalidPort,   // a port number out of range
  kInvalidRange,  // a Range value that cannot be read
  kCanceled,      // the request's context fired
  kEndOfStream,   // the peer ended its stream where a new message could begin ("EOF")
  kTruncated,     // a stream or a file ended inside a message ("unexpected EOF")
  kSystem,        // a system call or socket operation failed; code() says how
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit Error(const char* text) : text_(text) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  // A failed system call or socket operation, with its text as given (often
  // the code's message after a prefix naming the operation).
  Error(std::error_code code, std::string text)
      : text_(std::move(text)), kind_(ErrorKind::kSystem), code_(code) {}
  explicit Error(std::error_code code) : Error(code, code.message()) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The system's error for kSystem; empty otherwise.
  std::error_code code() const { return code_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::error_code code_;
};

// The end of a stream, or of a file, where more was due.
inline Error TruncatedError() {
  return Error(ErrorKind::kTruncated, "unexpected EOF");
}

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
