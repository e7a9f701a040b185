/*
 * Feeds a table of texts to utf8::EscapeForTerminal and compares the bytes that come back. C0
 * controls, DEL, C1 controls and bidi controls must turn into a backslash, u and four lower-case
 * hex digits, a backslash into two, and each invalid byte into U+FFFD.
 */
#include "text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace escape_test {

struct Case {
  const char* what;
  std::string in;
  std::string shown;
};

TEST(EscapeForTerminal, ControlsBecomeVisibleAndEverythingElseStays) {
  // The NUL row passes its length, 6, because a string made from the bare literal would end at the
  // NUL. Some literals are split after a hex escape, since the escape takes in every hex digit
  // that follows: the 1 of 1J would join \x9b.
  const Case cases[] = {
      {"plain text", "edge-fra1 \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ~",
       "edge-fra1 \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ~"},
      {"NUL, tab, line feed, CR, ESC, last C0", std::string("\0\t\n\r\x1b\x1f", 6),
       "\\u0000\\u0009\\u000a\\u000d\\u001b\\u001f"},
      {"DEL and the C1 range's ends", "\x7f\u0080\u009f", "\\u007f\\u0080\\u009f"},
      {"neighbours of the C1 range stay", " ~\u00a0", " ~\u00a0"},
      {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"bidi marks", "\u061c\u200e\u200f", "\\u061c\\u200e\\u200f"},
      {"neighbours of the bidi controls stay", "\u061b\u061d\u200d\u2010\u2029\u202f\u2065\u206a",
       "\u061b\u061d\u200d\u2010\u2029\u202f\u2065\u206a"},
      {"a backslash is doubled, so an escape cannot be forged", "a\\u001b", "a\\\\u001b"},
      {"invalid bytes, the 8-bit CSI among them",
       "a\x9b"
       "1J\xff\xe2\x82",
       "a\xEF\xBF\xBD"
       "1J\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::EscapeForTerminal(c.in), c.shown);
  }
}

}  // namespace escape_test
}  // namespace
