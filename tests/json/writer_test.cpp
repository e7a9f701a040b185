#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "support/sanitize.hpp"
#include "text/utf8.hpp"

namespace {
namespace writer_test {

std::string Written(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

struct WriteCase {
  std::string text;
  std::string json;
};

TEST(JsonWriterTest, EscapesExactlyAsTheServiceExpects) {
  const std::vector<WriteCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1B\x1F", R"("\u001b\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours: raw
      {"\x7F", "\"\x7F\""},
      {"\xC2\x80\xC2\x85", "\"\xC2\x80\xC2\x85\""},  // C1 controls stay raw
      {"/'` ~", R"("/'` ~")"},
      {"n\xC3\xA4me \xF0\x9F\x98\x80", "\"n\xC3\xA4me \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is just a character
      {"\xFF", R"("\ufffd")"},
      {"a\xC0\xAF"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  // cut at the end
      {"\xE2\x82"
       "<",
       R"("\ufffd\ufffd\u003c")"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(Written(c.text), c.json) << testing::PrintToString(c.text);
  }
}

TEST(JsonWriterTest, EveryControlCharacterHasItsEscape) {
  for (int b = 0; b < 0x20; ++b) {
    std::string want;
    switch (b) {
      case '\n':
        want = R"("\n")";
        break;
      case '\r':
        want = R"("\r")";
        break;
      case '\t':
        want = R"("\t")";
        break;
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\"\\u%04x\"", b);
        want = buf;
      }
    }
    EXPECT_EQ(Written(std::string(1, static_cast<char>(b))), want) << b;
  }
}

TEST(JsonWriterTest, AppendsToWhatIsThere) {
  std::string out = "{";
  json::AppendString(out, "k");
  EXPECT_EQ(out, R"({"k")");
}

TEST(JsonWriterTest, ReadsBackAsTheSameTextOrItsSanitizedForm) {
  std::vector<std::string> texts = {"<a href=\"x\">&amp;</a>\\", "\xE2\x80\xA8\xE2\x80\xA9",
                                    "\xF0\x9F\x98\x80\xFF\xC3", "\xED\xA0\x80z"};
  // A byte from 0x80 up is not valid UTF-8 alone, so it reads back as U+FFFD.
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (const std::string& text : texts) {
    const std::string doc = Written(text);
    json::Reader r(doc);
    ASSERT_EQ(r.Next(), json::Event::kString) << doc;
    std::string back;
    r.StringTo(back);
    EXPECT_EQ(back, support::Sanitize(text)) << doc;
    EXPECT_TRUE(r.Done());
  }
}

}  // namespace writer_test
}  // namespace
