/*
 * Pins down how json::Reader walks a text: event by event with Next, or a whole value at a time
 * with Skip, until Done says the first value has ended. Small helpers drive a reader over one
 * value, either to judge the text or to collect its events. Int64, StringView and StringTo are
 * called after the Next that returned the number, string or key they read.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/json_text.hpp"

namespace {
namespace reader_test {

using json::Event;

// A copy of `s` in a heap block of exactly its size, so that AddressSanitizer catches any read
// past the end.
class ExactBuffer {
 public:
  // An empty `s` still gets its own zero-length block, so that reading even one byte of empty
  // input is an overrun.
  explicit ExactBuffer(std::string_view s) : size_(s.size()), data_(new char[s.size()]) {
    std::memcpy(data_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// Reads the first value of `s` whole; true when it is well-formed.
bool ReadsWhole(std::string_view s) {
  ExactBuffer buf(s);
  json::Reader r(buf.view());
  // Text after the value does not count against it: "[1]]" passes here, since Skip stops at the
  // first "]". Inputs meant to fail must be wrong within their first value.
  return r.Skip().has_value() && r.Done();
}

// Collects what Next hands out up to the end of the first value. An error marks the test as failed
// and returns the events so far, so the caller's comparison still shows how far the reader came.
std::vector<Event> Events(std::string_view s) {
  json::Reader r(s);
  std::vector<Event> out;
  while (!r.Done()) {
    auto e = r.Next();
    if (!e) {
      ADD_FAILURE() << e.error().text;
      break;
    }
    out.push_back(*e);
  }
  return out;
}

// Commas, colons and white space give no event of their own; a member shows up as kKey followed by
// the events of its value.
TEST(JsonReaderTest, GivesTheEventsOfTheFirstValueInOrder) {
  const std::vector<Event> want = {Event::kBeginObject, Event::kKey,      Event::kBeginArray,
                                   Event::kNumber,      Event::kString,   Event::kTrue,
                                   Event::kFalse,       Event::kNull,     Event::kBeginObject,
                                   Event::kEndObject,   Event::kEndArray, Event::kKey,
                                   Event::kNumber,      Event::kEndObject};
  EXPECT_EQ(Events(" {\"a\" : [ 1 , \"x\" ,true,false,null,{ }] ,\"b\":-2.5e+3}\n"), want);
}

TEST(JsonReaderTest, AcceptsWellFormedValues) {
  for (std::string_view s : {
           "{}",
           "[]",
           "null",
           "true",
           "false",
           "0",
           "-0",
           "1E5",
           "-0.0e-0",
           "12.75",
           "\"\"",
           "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\uABcd\"",
           " \t\r\n[ [ ] , { } ] ",
           "\"\xFF\xC0\xAF\"",  // malformed UTF-8 inside a string is let through
           "\"a\x7F\"",         // DEL is no control character for JSON
           "{\"\":{\"\":[]}}",
           "[1,-1,0.5,1e1,1E+1,1e-1]",
       }) {
    EXPECT_TRUE(ReadsWhole(s)) << s;
  }
}

TEST(JsonReaderTest, RejectsMalformedValues) {
  // 01 stands inside an array because a bare 01 would pass: the reader takes the 0 and leaves the
  // 1. The views are made from C strings, so a raw NUL byte cannot be listed; the view would end
  // there.
  for (std::string_view s : {
           "",
           " ",
           "\r\n\t ",
           "\xEF\xBB\xBF{}",  // empty, blank, byte-order mark first
           "{",
           "[",
           "{\"a\"",
           "{\"a\":",
           "{\"a\":1",
           "{\"a\":1,",
           "[1",
           "[1,",  // cut short
           "[1,]",
           "{\"a\":1,}",
           "[,1]",
           "{,}",
           "[1,,2]",
           "[1 2]",
           "{\"a\":1 \"b\":2}",
           "{\"a\" 1}",
           "{a:1}",
           "{'a':1}",
           "{\"a\":}",
           "{1:2}",
           "[}",
           "{]",
           "]",
           "}",
           ",",
           "-",
           "+1",
           ".5",
           "1.",
           "1.e5",
           "1e",
           "1e+",
           "-a",
           "[01]",
           "[-01]",
           "[1x]",
           "NaN",
           "Infinity",
           "-Infinity",
           "tru",
           "nul",
           "fals",
           "[True]",
           "'a'",
           "\"abc",
           "\"\\",
           "\"\\x\"",
           "\"\\u12\"",
           "\"\\u12g4\"",
           "\"\\U0041\"",
           "\"\\'\"",
           "\"a\x01\"",
           "\"\t\"",
           "\"\n\"",
           "\"\x1F\"",  // raw control characters
       }) {
    EXPECT_FALSE(ReadsWhole(s)) << testing::PrintToString(std::string(s));
  }
}

// A value ends where its grammar ends, whatever follows: 01 yields 0, 1- yields 1 and truex yields
// true.
TEST(JsonReaderTest, StopsRightAfterTheFirstValue) {
  for (std::string_view s : {"{}{}", "{} x", "[1]]", "null,", "\"a\"\"b\"", "0 1", "01", "1-",
                             "truex", "{}\xFF\xEF\xBB\xBF"}) {
    json::Reader r(s);
    EXPECT_TRUE(r.Skip().has_value()) << s;
    EXPECT_TRUE(r.Done()) << s;
    EXPECT_FALSE(r.Next().has_value()) << s;  // nothing more is handed out
  }
}

TEST(JsonReaderTest, EveryCutOfADocumentFailsWithoutReadingPastIt) {
  const std::string doc =
      "{\"a\\u00e9\":[1,-2.5e-3,true,false,null,\"x\\\"\\ud83d\\ude00\xC3\xA9\"],\"b\":{\"c\":[]}}";
  ASSERT_TRUE(ReadsWhole(doc));
  // The outermost value is an object, so each shorter prefix lacks at least the last brace; a bare
  // number would not do, as 12 cut to 1 is still valid. Cuts also fall inside escapes and a
  // two-byte character.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(ReadsWhole(doc.substr(0, n))) << doc.substr(0, n);
  }
}

// Arrays and objects share one depth count, and a scalar in the middle adds no level. The mixed
// case relies on an even kMaxDepth: with 6, three pairs make 6 levels and pass, and an inner []
// makes a seventh; with 5, two pairs plus [] would make only 5.
TEST(JsonReaderTest, NestsUpToTheLimitAndNoDeeper) {
  EXPECT_TRUE(ReadsWhole(support::Nest(json::kMaxDepth, "[", "", "]")));
  EXPECT_FALSE(ReadsWhole(support::Nest(json::kMaxDepth + 1, "[", "", "]")));
  EXPECT_TRUE(ReadsWhole(support::Nest(json::kMaxDepth, "{\"a\":", "0", "}")));
  EXPECT_FALSE(ReadsWhole(support::Nest(json::kMaxDepth + 1, "{\"a\":", "0", "}")));
  EXPECT_TRUE(ReadsWhole(support::Nest(json::kMaxDepth / 2, "[{\"k\":", "0", "}]")));
  EXPECT_FALSE(ReadsWhole(support::Nest(json::kMaxDepth / 2, "[{\"k\":", "[]", "}]")));
  // Far deeper than the limit, and cut short: fails at the limit, without running out of stack.
  EXPECT_FALSE(ReadsWhole(std::string(1'000'000, '[')));
}

TEST(JsonReaderTest, SkipConsumesOneMemberValueWhateverItHolds) {
  // The "}" inside a string would end the skip too early if brackets were merely counted.
  json::Reader r("{\"a\":[1,{\"b\":[\"}\"]}],\"c\":7}");
  ASSERT_EQ(r.Next(), Event::kBeginObject);
  ASSERT_EQ(r.Next(), Event::kKey);
  ASSERT_TRUE(r.Skip().has_value());
  ASSERT_EQ(r.Next(), Event::kKey);
  std::string scratch;
  EXPECT_EQ(r.StringView(scratch), "c");
  ASSERT_EQ(r.Next(), Event::kNumber);
  EXPECT_EQ(r.Int64(), 7);
  EXPECT_EQ(r.Next(), Event::kEndObject);
  EXPECT_TRUE(r.Done());

  json::Reader bad("{\"a\":[1,]}");
  ASSERT_EQ(bad.Next(), Event::kBeginObject);
  ASSERT_EQ(bad.Next(), Event::kKey);
  EXPECT_FALSE(bad.Skip().has_value());  // a skipped value must still be well-formed

  json::Reader misuse("[]");
  ASSERT_EQ(misuse.Next(), Event::kBeginArray);
  EXPECT_FALSE(misuse.Skip().has_value());  // the end of a container is no value
}

struct NumberCase {
  std::string text;
  // Empty when the number is valid JSON but has no Int64 value; Next still reports kNumber for it.
  std::optional<std::int64_t> value;
};

// The way a number is written decides, not its value: 1e2 is whole but gives no integer, and -0
// gives 0 while -0.0 gives none. The range is lopsided, so 9223372036854775808 is accepted only
// with a minus sign.
TEST(JsonReaderTest, TellsIntegersAndTheirRange) {
  const std::vector<NumberCase> cases = {
      {"0", 0},
      {"-0", 0},
      {"200", 200},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"2E0", std::nullopt},
      {"-0.0", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    const std::string doc = "[" + c.text + "]";  // the array keeps the number's end in view
    json::Reader r(doc);
    ASSERT_EQ(r.Next(), Event::kBeginArray);
    ASSERT_EQ(r.Next(), Event::kNumber) << c.text;
    EXPECT_EQ(r.Int64(), c.value) << c.text;
  }
}

struct StringCase {
  std::string json;  // the contents between the quotation marks
  std::string text;  // decoded
};

TEST(JsonReaderTest, DecodesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  // The escaped pair d83d, de00 combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
  // without its partner becomes one U+FFFD, and what follows is decoded afresh. Raw bytes do not
  // complete a pair: after an escaped high, ED B8 80 adds three U+FFFD, four in all.
  const std::vector<StringCase> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u00E9\\u20ac", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {"a\\u0000b", std::string("a\0b", 3)},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},  // raw UTF-8 stays
      {"\\ud83d\\ude00", grin},                          // escaped pair: one character
      {"\\uD83D\\uDE00", grin},
      {"\\ud83d", fffd},                       // lone high
      {"\\ude00", fffd},                       // lone low
      {"\\ude00\\ud83d", fffd + fffd},         // pair in the wrong order
      {"\\ud83d\\ud83d\\ude00", fffd + grin},  // a high before a whole pair
      {"\\ud83dx", fffd + "x"},
      {"\\ud83d\\n", fffd + "\n"},
      {"\\ud83d\\u0041", fffd + "A"},
      {"\\ud83d"
       "\xED\xB8\x80",
       fffd + fffd + fffd + fffd},  // raw encoded low surrogate
      {"a\xFF"
       "b",
       "a" + fffd + "b"},  // one U+FFFD per bad byte
      {"\xC0\xAF", fffd + fffd},
      {"\xE2\x82", fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF0\x9F\x98\\n", fffd + fffd + fffd + "\n"},
      {"\x7F", "\x7F"},
  };
  for (const StringCase& c : cases) {
    const std::string doc = "[\"" + c.json + "\"]";
    json::Reader r(doc);
    ASSERT_EQ(r.Next(), Event::kBeginArray);
    ASSERT_EQ(r.Next(), Event::kString) << c.json;
    // Both strings start out filled, to show that old contents do not leak into the result and
    // that StringTo replaces instead of appending.
    std::string scratch = "left over";
    EXPECT_EQ(r.StringView(scratch), c.text) << c.json;
    std::string out = "left over";
    r.StringTo(out);
    EXPECT_EQ(out, c.text) << c.json;
  }
}

TEST(JsonReaderTest, DecodesMemberNamesLikeStrings) {
  json::Reader r("{\"\\u0063o\\u0064e\":1}");
  ASSERT_EQ(r.Next(), Event::kBeginObject);
  ASSERT_EQ(r.Next(), Event::kKey);
  std::string scratch;
  EXPECT_EQ(r.StringView(scratch), "code");
}

TEST(JsonReaderTest, PlainStringsAreNotCopied) {
  const std::string doc = "\"no escapes here\"";
  json::Reader r(doc);
  ASSERT_EQ(r.Next(), Event::kString);
  std::string scratch;
  const std::string_view v = r.StringView(scratch);
  EXPECT_EQ(v, "no escapes here");
  // The view starts one byte into `doc`, just past the quotation mark, so it is valid only while
  // `doc` lives.
  EXPECT_EQ(v.data(), doc.data() + 1);
  EXPECT_TRUE(scratch.empty());
}

}  // namespace reader_test
}  // namespace
