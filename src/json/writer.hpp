#pragma once
// Writing JSON strings the way the status service expects them, byte for byte.

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace json {

/// Appends `s` to `out` as a JSON string, quotation marks included. Escapes the quotation mark
/// and backslash, \n \r \t, every other control below U+0020 as \u00xx (lower-case hex),
/// < > & as \u003c \u003e \u0026, U+2028 and U+2029, and writes \ufffd for each byte that is not
/// part of well-formed UTF-8. Everything else, U+007F included, is copied unchanged.
void AppendString(std::string& out, std::string_view s);
/// The same, into a buffer that holds a secret.
void AppendString(tovu::SecretBuffer& out, std::string_view s);

}  // namespace json
