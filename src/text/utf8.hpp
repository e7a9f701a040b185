#pragma once
// UTF-8 text: decoding with one U+FFFD per byte that belongs to no well-formed sequence, cut
// sequences, character counts, the console's white-space set and ASCII lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

/// The replacement character U+FFFD.
inline constexpr char32_t kReplacement = 0xFFFD;

/// One decoded character and the number of bytes it took (1 for a byte of no valid sequence).
struct Decoded {
  char32_t code;     ///< The code point, or kReplacement for an invalid byte.
  std::size_t size;  ///< Bytes consumed: 1 to 4; always 1 when the byte was invalid.
  bool valid;        ///< False when `code` replaces a single invalid byte.
};

/// Decodes the character at the front of `s` (which must not be empty). Overlong forms,
/// surrogates, code points above U+10FFFF and cut sequences are invalid, one byte at a time.
Decoded DecodeFront(std::string_view s);

/// True when `s` is the start of a well-formed sequence longer than `s`: the bytes still to come
/// decide what it is, and a read may have cut it in two.
bool IsCutPrefix(std::string_view s);

/// Number of characters in `s`, an invalid byte counting as one.
std::size_t CountChars(std::string_view s);

/// Appends the UTF-8 form of `c` (which must be a valid scalar value) to `out`.
void Append(std::string& out, char32_t c);

/// True when `s` is entirely well-formed UTF-8.
bool IsValid(std::string_view s);

/// True for the console's white space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

/// `s` with A-Z turned to a-z and every other byte unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace utf8
