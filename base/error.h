// Error values. Every fallible operation returns Result<T>; nothing throws across a function
// boundary. An Error carries the text the system shows (platform texts pass through unchanged),
// a code that says what kind of failure it is, for the few callers that act on the kind, and the
// pause the server asked for before the same request is sent again.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel {

enum class ErrorCode {
  kFailed,       // final: trying the same again cannot change it
  kNotFound,     // the file, a directory on its path, a network path or a program is missing
  kUnavailable,  // the server has not decided: no answer came, or it answered 408, 429 or 5xx
  kDeadline,     // the bound of a run passed (or the agent's stop came) before it was over
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::kFailed;
  // What the server's Retry-After asked for, when it gave a number of seconds (kUnavailable).
  std::optional<std::chrono::seconds> retryAfter = std::nullopt;

  [[nodiscard]] bool notFound() const { return code == ErrorCode::kNotFound; }
  // Whether the same request sent again later may succeed.
  [[nodiscard]] bool transient() const { return code == ErrorCode::kUnavailable; }
};

// A failure on its way into a Result: `return fail("server_url is required");`.
template <typename E>
class Failure {
 public:
  explicit Failure(E error) : error_(std::move(error)) {}
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// A value that may initialize a Result's T (a Result itself is copied or moved instead).
template <typename U, typename T, typename R>
concept ValueFor = std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, R>;

// A value or the error that took its place. Reading the alternative that is not there is a
// programming error: value() ends the process; *, -> and error() must be guarded by a test.
// `E` other than Error serves the few places whose failure is not an Error (the development
// server's rejection with its HTTP status, the command line's exit).
template <typename T, typename E = Error>
class Result {
 public:
  Result() : state_(std::in_place_index<0>) {}
  template <ValueFor<T, Result> U = T>
  Result(U&& value)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <std::convertible_to<E> G>
  Result(Failure<G> failure)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  [[nodiscard]] bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return *std::get_if<0>(&state_); }
  const T& operator*() const& { return *std::get_if<0>(&state_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return std::get_if<0>(&state_); }
  const T* operator->() const { return std::get_if<0>(&state_); }
  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { return *std::get_if<1>(&state_); }
  const E& error() const& { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  T& checked() {
    if (!has_value()) std::abort();
    return *std::get_if<0>(&state_);
  }
  std::variant<T, E> state_;
};

template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  template <std::convertible_to<E> G>
  Result(Failure<G> failure)  // NOLINT(google-explicit-constructor)
      : error_(std::move(failure).error()) {}

  [[nodiscard]] bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// Shorthand for returning a failure: `return fail("server_url is required");`
[[nodiscard]] inline Failure<Error> fail(std::string text) {
  return Failure<Error>(Error{std::move(text)});
}
// Any other error type (the form above takes a text).
template <typename E>
concept NotText = !std::convertible_to<E, std::string>;
template <NotText E>
[[nodiscard]] Failure<E> fail(E error) {
  return Failure<E>(std::move(error));
}

}  // namespace ostrel
