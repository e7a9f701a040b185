#pragma once
// What a reader of UTF-8 text sees in arbitrary bytes: the expected form of texts that went
// through the program's decoding.

#include <string>
#include <string_view>

namespace support {

/// `s` with every byte of no well-formed UTF-8 sequence replaced by U+FFFD (three bytes each).
std::string Sanitize(std::string_view s);

}  // namespace support
