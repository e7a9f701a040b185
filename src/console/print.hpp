#pragma once
// Console output: every print goes out whole the moment it is made, with no buffer in between.

#include <string_view>

namespace console {

/// Writes `text` to standard output: one write(2) as a rule, further ones only for what a short
/// write left, after an interrupted one, or once a non-blocking descriptor has room again. A
/// failure is ignored and the rest of the text is lost.
void Print(std::string_view text);

/// Print to the descriptor `fd` instead of standard output.
void PrintTo(int fd, std::string_view text);

}  // namespace console
