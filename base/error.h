// Error values. Every fallible operation returns Result<T>; nothing throws across a function
// boundary. An Error carries the text the system shows (platform texts pass through unchanged)
// and whether it means "not found", which a few callers treat as an ordinary outcome.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ostrel {

struct Error {
  std::string text;
  bool notFound = false;  // the file, a directory on its path, or a network path is missing
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("server_url is required");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace ostrel
