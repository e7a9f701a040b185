/*
 * Decodes text one character at a time and rewrites terminal controls, backslashes and invalid
 * bytes, so the result is well-formed UTF-8.
 */
#include "text/escape.hpp"

#include "text/utf8.hpp"

namespace utf8 {

bool IsTerminalControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeForTerminal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = DecodeFront(s);
    if (!d.valid) {
      // A stray byte such as 0x9B is the one-byte CSI on terminals that take 8-bit controls.
      Append(out, kReplacement);
    } else if (d.code == U'\\') {
      out.append("\\\\");
    } else if (IsTerminalControl(d.code)) {
      const char esc[] = {'\\',
                          'u',
                          kHex[(d.code >> 12) & 0xF],
                          kHex[(d.code >> 8) & 0xF],
                          kHex[(d.code >> 4) & 0xF],
                          kHex[d.code & 0xF]};
      out.append(esc, sizeof esc);
    } else {
      out.append(s.substr(0, d.size));
    }
    // An invalid byte still has size 1, so every round shortens the input and the loop ends.
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace utf8
