// Error values. Every fallible operation returns Result<T>; nothing throws across a function
// boundary. An Error carries the text the system shows (platform texts pass through unchanged)
// and whether it means "not found", which a few callers treat as an ordinary outcome.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <new>
#include <type_traits>
#endif

namespace ostrel {

struct Error {
  std::string text;
  bool notFound = false;  // the file, a directory on its path, or a network path is missing
};

#if defined(__cpp_lib_expected)

template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;

#else

// A minimal stand-in for std::expected, used only where the standard library does not provide
// it (the clang build of the fuzz targets). It offers the members this code base uses; reading
// the wrong alternative is a programming error, as with the standard type.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class Expected {
 public:
  Expected() : has_(true), value_() {}
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Expected> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Expected(U&& v) : has_(true), value_(std::forward<U>(v)) {}
  template <typename G>
  Expected(Unexpected<G> u) : has_(false), error_(std::move(u).error()) {}
  Expected(const Expected& o) : has_(o.has_) {
    if (has_) {
      new (&value_) T(o.value_);
    } else {
      new (&error_) E(o.error_);
    }
  }
  Expected(Expected&& o) noexcept : has_(o.has_) {
    if (has_) {
      new (&value_) T(std::move(o.value_));
    } else {
      new (&error_) E(std::move(o.error_));
    }
  }
  Expected& operator=(Expected o) {
    destroy();
    has_ = o.has_;
    if (has_) {
      new (&value_) T(std::move(o.value_));
    } else {
      new (&error_) E(std::move(o.error_));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void destroy() {
    if (has_) {
      value_.~T();
    } else {
      error_.~E();
    }
  }
  bool has_;
  union {
    T value_;
    E error_;
  };
};

template <typename E>
class Expected<void, E> {
 public:
  Expected() : has_(true) {}
  template <typename G>
  Expected(Unexpected<G> u) : has_(false), error_(std::move(u).error()) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool has_;
  E error_;
};

#endif

template <typename T>
using Result = Expected<T, Error>;

// Shorthand for returning a failure: `return fail("server_url is required");`
[[nodiscard]] inline Unexpected<Error> fail(std::string text) {
  return Unexpected<Error>(Error{std::move(text)});
}
[[nodiscard]] inline Unexpected<Error> fail(Error error) {
  return Unexpected<Error>(std::move(error));
}

}  // namespace ostrel
