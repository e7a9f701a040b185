/*
 * Tests the UTF-8 functions against fixed tables, against each other and over the whole code point
 * range. Decoding, counting and sanitizing must share one rule: a bad byte is a step of its own,
 * counted as one character and replaced by one U+FFFD. Malformed inputs run as parameterised
 * tests, one for each row, while the other tests loop over their cases inside a single test.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/names.hpp"
#include "support/sanitize.hpp"

namespace {
namespace utf8_test {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One malformed input with its expected results. A bad byte and a whole valid character both count
// as one in chars: F0 9F C3 A9 gives 3, two bad bytes and then é.
struct InvalidCase {
  const char* what;
  std::string bytes;
  std::string sanitized;  // expected Sanitize result
  std::size_t chars;      // expected CountChars result
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InvalidCase. Without it a failure would show the parameter as a dump of raw bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.what; }

class Utf8InvalidTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(Utf8InvalidTest, OneReplacementPerBadByte) {
  const InvalidCase& c = GetParam();
  EXPECT_EQ(support::Sanitize(c.bytes), c.sanitized);
  EXPECT_EQ(utf8::CountChars(c.bytes), c.chars);
  EXPECT_FALSE(utf8::IsValid(c.bytes));
  // Decoding step by step never swallows more than the one bad byte.
  std::string_view rest = c.bytes;
  // Counts the decoding steps, which must come to the same number as CountChars: E2 82 41 takes
  // three, two bad bytes of size 1 and then the letter A.
  std::size_t steps = 0;
  while (!rest.empty()) {
    const utf8::Decoded d = utf8::DecodeFront(rest);
    if (!d.valid) {
      EXPECT_EQ(d.size, 1u);
      EXPECT_EQ(d.code, utf8::kReplacement);
    }
    // Needs a size from 1 to rest.size(): with 0 the loop would not end, and remove_prefix is
    // undefined for more than is left.
    rest.remove_prefix(d.size);
    ++steps;
  }
  EXPECT_EQ(steps, c.chars);
}

// Where the lead byte already rules out the second byte, the lead alone is bad, and the
// continuation bytes after it are then bad one by one. So ED A0 80 gives three replacements, not
// one, and F4 90 80 80, which would be 0x110000, gives four. A truncated sequence follows the same
// rule: E2 82 gives two.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8InvalidTest,
    testing::Values(
        InvalidCase{"lone continuation", "\x80", kFffd, 1},
        InvalidCase{"lone continuation BF",
                    "a\xBF"
                    "b",
                    "a" + kFffd + "b", 3},
        InvalidCase{"two continuations", "\x80\x80", Repeat(kFffd, 2), 2},
        InvalidCase{"overlong 2-byte C0", "\xC0\xAF", Repeat(kFffd, 2), 2},
        InvalidCase{"overlong 2-byte C1", "\xC1\xBF", Repeat(kFffd, 2), 2},
        InvalidCase{"overlong 3-byte", "\xE0\x80\xAF", Repeat(kFffd, 3), 3},
        InvalidCase{"overlong 3-byte top", "\xE0\x9F\xBF", Repeat(kFffd, 3), 3},
        InvalidCase{"overlong 4-byte", "\xF0\x80\x80\xAF", Repeat(kFffd, 4), 4},
        InvalidCase{"overlong 4-byte top", "\xF0\x8F\xBF\xBF", Repeat(kFffd, 4), 4},
        InvalidCase{"surrogate D800", "\xED\xA0\x80", Repeat(kFffd, 3), 3},
        InvalidCase{"surrogate DFFF", "\xED\xBF\xBF", Repeat(kFffd, 3), 3},
        InvalidCase{"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", Repeat(kFffd, 6), 6},
        InvalidCase{"above 10FFFF via F4", "\xF4\x90\x80\x80", Repeat(kFffd, 4), 4},
        InvalidCase{"above 10FFFF via F5", "\xF5\x80\x80\x80", Repeat(kFffd, 4), 4},
        InvalidCase{"FE", "\xFE", kFffd, 1}, InvalidCase{"FF", "\xFF", kFffd, 1},
        InvalidCase{"truncated 2-byte at end", "\xC3", kFffd, 1},
        InvalidCase{"truncated 3-byte at end", "\xE2\x82", Repeat(kFffd, 2), 2},
        InvalidCase{"truncated 4-byte at end", "\xF0\x9F\x98", Repeat(kFffd, 3), 3},
        InvalidCase{"truncated 3-byte before ASCII",
                    "\xE2\x82"
                    "A",
                    Repeat(kFffd, 2) + "A", 3},
        InvalidCase{"truncated 4-byte before valid", "\xF0\x9F\xC3\xA9",
                    Repeat(kFffd, 2) + "\xC3\xA9", 3},
        InvalidCase{"lead byte followed by lead byte", "\xC3\xC3\xA9", kFffd + "\xC3\xA9", 2}),
    support::PrintedName());

struct ValidCase {
  std::string bytes;
  char32_t code;
};

TEST(Utf8Test, DecodesEveryBoundaryOfTheWellFormedRanges) {
  // The rows sit on both sides of each change of length, such as 7FF in two bytes and 800 in
  // three, and of the surrogate gap, D7FF and E000. U+FFFD itself is well-formed input, so only
  // the valid flag tells it from a replaced byte.
  const std::vector<ValidCase> cases = {
      {std::string("\0", 1), 0x0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const ValidCase& c : cases) {
    // The cast makes the trace a decimal number; C++20 streams do not accept a char32_t.
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    const utf8::Decoded d = utf8::DecodeFront(c.bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.size, c.bytes.size());
    EXPECT_TRUE(utf8::IsValid(c.bytes));
    EXPECT_EQ(utf8::CountChars(c.bytes), 1u);
    EXPECT_EQ(support::Sanitize(c.bytes), c.bytes);
  }
}

TEST(Utf8Test, AppendRoundTripsEveryScalarValue) {
  std::string buf;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are no scalar values, and the table above expects their encoded form to be
    // rejected, so they cannot make the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    buf.clear();
    utf8::Append(buf, c);
    const utf8::Decoded d = utf8::DecodeFront(buf);
    // ASSERT ends the test at the first bad value; EXPECT could report more than a million
    // failures.
    ASSERT_TRUE(d.valid) << static_cast<unsigned>(c);
    ASSERT_EQ(d.code, c);
    ASSERT_EQ(d.size, buf.size());
  }
}

TEST(Utf8Test, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8::CountChars(""), 0u);
  EXPECT_EQ(utf8::CountChars("abc"), 3u);
  EXPECT_EQ(utf8::CountChars("n\xC3\xA4me"), 4u);                   // ä takes two bytes
  EXPECT_EQ(utf8::CountChars("\xE6\x9D\xB1\xF0\x9F\x98\x80"), 2u);  // CJK + emoji
  // The literal is split after \xFF because b is a hex digit too and would join the escape. The
  // five bytes make four characters: a, the bad byte, b and é.
  EXPECT_EQ(utf8::CountChars("a\xFF"
                             "b\xC3\xA9"),
            4u);  // invalid byte counts one
}

TEST(Utf8Test, WhiteSpaceIsExactlyTheListedSet) {
  const std::set<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                     0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                     0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                     0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t found = 0;
  // Walks every code point, surrogates included, so that a blank missing from IsSpace fails as
  // surely as one too many.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = listed.contains(c);
    ASSERT_EQ(utf8::IsSpace(c), expected) << std::hex << static_cast<unsigned>(c);
    // A bool adds 0 or 1. The total must reach the size of the set, 25, which shows that the walk
    // met each listed value.
    found += expected;
  }
  EXPECT_EQ(found, listed.size());
  // Neighbours that look like blanks but are not in the set.
  EXPECT_FALSE(utf8::IsSpace(0x200B));  // zero width space
  EXPECT_FALSE(utf8::IsSpace(0x180E));  // Mongolian vowel separator
  EXPECT_FALSE(utf8::IsSpace(0xFEFF));  // byte-order mark
  EXPECT_FALSE(utf8::IsSpace(0x1C));    // file separator
}

TEST(Utf8Test, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(utf8::AsciiLower("DnS"), "dns");
  // The characters @ and [ stand just outside A to Z, and ` and { just outside a to z, so a range
  // that is off by one at either end changes one of them.
  EXPECT_EQ(utf8::AsciiLower("AZ@[`{az09"), "az@[`{az09");
  // Non-ASCII letters (here À, İ and the Kelvin sign) and invalid bytes pass through unchanged.
  EXPECT_EQ(utf8::AsciiLower("\xC3\x80\xC4\xB0\xE2\x84\xAA\xFFX"),
            "\xC3\x80\xC4\xB0\xE2\x84\xAA\xFFx");
  EXPECT_EQ(utf8::AsciiLower(""), "");
}

// A cut sequence is judged by the same lead-byte table as decoding: a prefix the table could
// still complete waits for more bytes, anything it has already ruled out does not.
TEST(Utf8Test, CutPrefixes) {
  // The pairs differ only in the second byte: E0 A0 can still be completed and E0 9F cannot, being
  // overlong; likewise ED 9F against the surrogate ED A0, and F4 8F against F4 90. Complete
  // characters and the empty string are not cut either.
  const struct {
    std::string bytes;
    bool cut;
  } cases[] = {
      {"\xC3", true},          {"\xE2\x82", true},  {"\xF0\x9F\x98", true}, {"\xE0\xA0", true},
      {"\xF4\x8F", true},      {"\xED\x9F", true},  {"a", false},           {"\xC3\xA9", false},
      {"\xE2\x82\xAC", false}, {"\xE0\x9F", false}, {"\xED\xA0", false},    {"\xF0\x8F", false},
      {"\xF4\x90", false},     {"\xC0", false},     {"\xF5", false},        {"\x80", false},
      {"\xE2\x28", false},     {"", false},
  };
  // The rows have no names, so a failure prints the input, with unprintable bytes written as
  // escapes.
  for (const auto& c : cases)
    EXPECT_EQ(utf8::IsCutPrefix(c.bytes), c.cut) << testing::PrintToString(c.bytes);
}

}  // namespace utf8_test
}  // namespace
