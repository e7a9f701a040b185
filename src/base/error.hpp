#pragma once
// The failure value that every fallible operation returns beside its result.

#include <expected>
#include <string>
#include <utility>

namespace tovu {

/// A failure: one line of text, as the failing layer gave it. Passed up unchanged.
struct Error {
  std::string text;  ///< What went wrong; never holds a secret.
};

/// Shorthand for a result or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

/// Makes an unexpected error value from a text.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace tovu
