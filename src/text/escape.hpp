#pragma once
// Text from the network made safe to put on a terminal: every character that a terminal would
// act on rather than show is written as a visible escape.

#include <string>
#include <string_view>

namespace utf8 {

/// True for the characters a terminal acts on: C0 controls U+0000-U+001F (tab and line feed
/// included), DEL U+007F, C1 controls U+0080-U+009F, and every bidirectional control: the marks
/// U+061C, U+200E and U+200F, the embeddings and overrides U+202A-U+202E and the isolates
/// U+2066-U+2069.
bool IsTerminalControl(char32_t c);

/// `s` as it may stand on a terminal: each character of IsTerminalControl becomes "\uXXXX"
/// (four lower-case hex digits), a backslash becomes "\\" so that no escape is ambiguous, and
/// each byte of no well-formed UTF-8 sequence becomes U+FFFD. Everything else is unchanged.
std::string EscapeForTerminal(std::string_view s);

}  // namespace utf8
