/*
 * Checks JSON decoding into records, mainly through tables of inputs for Response. Each table row
 * holds an input and either the expected fields or nullopt for failure, and one parameterised test
 * runs every row through utils::Parse. The tables cover the top-level value, members, key
 * matching, types, strings and nesting depth. Separate tests at the end use a second record type
 * for key rules that Response cannot exercise, and utils::ParseInto for refilling an existing
 * record.
 */
#include "utils/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/request.hpp"
#include "support/json_text.hpp"
#include "support/names.hpp"

namespace {
namespace parse_test {

using protocol::Response;

// The UTF-8 encoding of U+FFFD, the replacement character expected wherever a string holds bytes
// or surrogates that are not valid text.
const std::string kFffd = "\xEF\xBF\xBD";

// The defaults equal an untouched record, so a row names only the leading members it cares about:
// Want{"", "s"} also demands code 0 and reconciled false.
struct Want {
  std::string message{};
  std::string server{};
  std::int64_t code = 0;
  bool reconciled = false;
};

struct ParseCase {
  std::string what;
  std::string input;
  std::optional<Want> want;  // nullopt: the call must fail
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; without it a failing row would be printed as raw bytes instead of by its label.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class ParseResponseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseResponseTest, DecodesOrFailsWhole) {
  const ParseCase& c = GetParam();
  auto r = utils::Parse<Response>(c.input);
  // A row that must fail ends here, because there is no record to dereference and no expected
  // value to compare. Such a row checks only that an error comes back, not which one.
  if (!c.want) {
    EXPECT_FALSE(r.has_value()) << "decoded although it must fail";
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A successful result holds a pointer, so it is checked separately before the double
  // dereference. The input `null` must also yield a record, not a null pointer.
  ASSERT_NE(*r, nullptr);
  const Response& got = **r;
  EXPECT_EQ(got.Message, c.want->message);
  EXPECT_EQ(got.Server, c.want->server);
  EXPECT_EQ(got.Code, c.want->code);
  EXPECT_EQ(got.Reconciled, c.want->reconciled);
}

// A skipped member holding nesting that brings the whole message to `depth` levels.
std::string DeepMember(std::size_t depth, std::string_view open, std::string_view inner,
                       std::string_view close) {
  // The outer object is itself one level, hence depth - 1 for the nested part. With depth 3 and
  // empty-centred square brackets the text is {"server":"s1","extra":[[]],"code":7}. The known
  // members on both sides show that decoding resumes correctly after the skipped value.
  return R"({"server":"s1",)"
         R"("extra":)" +
         support::Nest(depth - 1, open, inner, close) + R"(,"code":7})";
}

const Want kZero{};
const Want kS1Code7{"", "s1", 7, false};

// Parsing stops at the end of the first complete value, so {"code":1}{"code":2} gives 1 and junk
// after it is ignored. An error inside that value still fails the whole call, even when the known
// fields were read before it. Apart from an object, only `null` is accepted at the top level, and
// it gives the zero record.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, ParseResponseTest,
    testing::Values(
        ParseCase{"empty", "", std::nullopt}, ParseCase{"blank", " \t\r\n \n", std::nullopt},
        ParseCase{"byte-order mark first", "\xEF\xBB\xBF{}", std::nullopt},
        ParseCase{"vertical tab is no JSON white space", "\v{}", std::nullopt},
        ParseCase{"empty object", "{}", kZero}, ParseCase{"null", "null", kZero},
        ParseCase{"null among blanks", " \r\n\tnull ", kZero},
        ParseCase{"array", "[]", std::nullopt},
        ParseCase{"array of an object", R"([{"code":1}])", std::nullopt},
        ParseCase{"string", R"("x")", std::nullopt}, ParseCase{"number", "200", std::nullopt},
        ParseCase{"true", "true", std::nullopt}, ParseCase{"false", "false", std::nullopt},
        ParseCase{"cut short", R"({"server":"a")", std::nullopt},
        ParseCase{"cut after comma", R"({"server":"a",)", std::nullopt},
        ParseCase{"trailing comma", R"({"server":"a",})", std::nullopt},
        ParseCase{"syntax error after the fields", R"({"server":"a","x":tru})", std::nullopt},
        ParseCase{"two objects back to back", R"({"code":1}{"code":2})", Want{"", "", 1}},
        ParseCase{"object then junk", "{\"code\":1} ]\xFF not json", Want{"", "", 1}},
        ParseCase{"object then newline", "{\"code\":1}\n", Want{"", "", 1}},
        ParseCase{"null then junk", "null}{", kZero}),
    support::PrintedName());

// Unknown members are skipped but must still be valid JSON, so [1,] or 01 inside one fails the
// call. Duplicates are applied in input order: server "a" then "b" leaves "b", while "a" then null
// leaves "a", because null assigns nothing. A later duplicate does not excuse a bad value, and a
// bad field fails the call wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Members, ParseResponseTest,
    testing::Values(
        ParseCase{"all four fields", R"({"message":"m","server":"s","code":200,"reconciled":true})",
                  Want{"m", "s", 200, true}},
        ParseCase{"white space everywhere", " {\n \"server\" :\t\"s\" ,\r\n \"code\" : 5 }",
                  Want{"", "s", 5}},
        ParseCase{"unknown members of every kind skipped",
                  R"({"a":{"b":[1,{"c":null}]},"server":"s","d":[],"e":"x\"}","f":-1.5e9,)"
                  R"("g":true,"h":null,"code":3})",
                  Want{"", "s", 3}},
        ParseCase{"malformed unknown member fails", R"({"x":[1,],"server":"s"})", std::nullopt},
        ParseCase{"bad escape in unknown member fails", R"({"x":"\q"})", std::nullopt},
        ParseCase{"leading zero in unknown member fails", R"({"x":01})", std::nullopt},
        ParseCase{"last duplicate wins", R"({"server":"a","server":"b"})", Want{"", "b"}},
        ParseCase{"null duplicate keeps the earlier", R"({"server":"a","server":null})",
                  Want{"", "a"}},
        ParseCase{"folded duplicate also wins", R"({"server":"a","SERVER":"b"})", Want{"", "b"}},
        ParseCase{"failing duplicate fails", R"({"code":1,"code":"2"})", std::nullopt},
        ParseCase{"null leaves zero", R"({"message":null,"code":null,"reconciled":null})", kZero},
        ParseCase{"bad field after good ones fails",
                  R"({"server":"s","code":200,"reconciled":"yes"})", std::nullopt},
        ParseCase{"bad field before good ones fails", R"({"reconciled":1,"server":"s"})",
                  std::nullopt}),
    support::PrintedName());

INSTANTIATE_TEST_SUITE_P(
    Keys, ParseResponseTest,
    testing::Values(
        ParseCase{"capitalised", R"({"Code":200})", Want{"", "", 200}},
        ParseCase{"upper case", R"({"RECONCILED":true})", Want{"", "", 0, true}},
        ParseCase{"mixed case", R"({"sErVeR":"s"})", Want{"", "s"}},
        ParseCase{"escaped name", R"({"\u0063od\u0065":4})", Want{"", "", 4}},
        ParseCase{"raw long s",
                  "{\"\xC5\xBF"
                  "erver\":\"s\"}",
                  Want{"", "s"}},
        ParseCase{"escaped long s", R"({"\u017Ferver":"s"})", Want{"", "s"}},
        ParseCase{"long s in message", R"({"me\u017F\u017Fage":"m"})", Want{"m"}},
        ParseCase{"Kelvin sign is no s", R"({"\u212Aerver":"s"})", kZero},
        ParseCase{"dotted capital I is no i", R"({"messag\u0130":"m"})", kZero},
        ParseCase{"fullwidth letters do not fold", R"({"\uff43ode":1})", kZero},
        ParseCase{"trailing blank in name", R"({"code ":1})", kZero},
        ParseCase{"prefix of a key", R"({"cod":1})", kZero},
        ParseCase{"longer than a key", R"({"codes":1})", kZero},
        ParseCase{"invalid byte in name",
                  "{\"\xFF"
                  "code\":1}",
                  kZero},
        ParseCase{"empty name", R"({"":1})", kZero},
        // A skipped member of a non-matching name may hold anything, a wrong type included.
        ParseCase{"unknown name with wrong type", R"({"Codex":"x","code":2})", Want{"", "", 2}}),
    support::PrintedName());

// Integers are judged by their spelling as well as their value: 200.0 and 2E2 both equal 200 yet
// fail, because a fraction or exponent is not accepted for an integer field. The range is that of
// int64 exactly, so 9223372036854775807 passes and one more fails instead of wrapping or
// saturating. No conversion between kinds takes place: "200" is no number, and 1 is no bool.
INSTANTIATE_TEST_SUITE_P(
    Types, ParseResponseTest,
    testing::Values(
        ParseCase{"int64 min", R"({"code":-9223372036854775808})", Want{"", "", INT64_MIN}},
        ParseCase{"int64 max", R"({"code":9223372036854775807})", Want{"", "", INT64_MAX}},
        ParseCase{"above int64", R"({"code":9223372036854775808})", std::nullopt},
        ParseCase{"below int64", R"({"code":-9223372036854775809})", std::nullopt},
        ParseCase{"minus zero", R"({"code":-0})", kZero},
        ParseCase{"negative", R"({"code":-404})", Want{"", "", -404}},
        ParseCase{"fraction", R"({"code":1.0})", std::nullopt},
        ParseCase{"exponent", R"({"code":1e2})", std::nullopt},
        ParseCase{"200.0", R"({"code":200.0})", std::nullopt},
        ParseCase{"2E2", R"({"code":2E2})", std::nullopt},
        ParseCase{"code as string", R"({"code":"200"})", std::nullopt},
        ParseCase{"code as bool", R"({"code":true})", std::nullopt},
        ParseCase{"code as array", R"({"code":[200]})", std::nullopt},
        ParseCase{"code as object", R"({"code":{}})", std::nullopt},
        ParseCase{"message as number", R"({"message":1})", std::nullopt},
        ParseCase{"message as bool", R"({"message":false})", std::nullopt},
        ParseCase{"message as array", R"({"message":["m"]})", std::nullopt},
        ParseCase{"server as object", R"({"server":{}})", std::nullopt},
        ParseCase{"reconciled false", R"({"reconciled":true,"reconciled":false})", kZero},
        ParseCase{"reconciled as string", R"({"reconciled":"true"})", std::nullopt},
        ParseCase{"reconciled as number", R"({"reconciled":1})", std::nullopt},
        ParseCase{"reconciled as array", R"({"reconciled":[]})", std::nullopt}),
    support::PrintedName());

INSTANTIATE_TEST_SUITE_P(
    Strings, ParseResponseTest,
    testing::Values(
        ParseCase{"escapes decoded", R"({"message":"a\"b\\c\/d\n\t\u00e9"})",
                  Want{"a\"b\\c/d\n\t\xC3\xA9"}},
        ParseCase{"raw UTF-8 kept", "{\"message\":\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                  Want{"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        ParseCase{"malformed UTF-8: one U+FFFD per byte",
                  "{\"message\":\"a\xFF\xC0\xAF"
                  "b\xE2\x82\"}",
                  Want{"a" + kFffd + kFffd + kFffd + "b" + kFffd + kFffd}},
        ParseCase{"encoded surrogate bytes", "{\"server\":\"\xED\xA0\x80\"}",
                  Want{"", kFffd + kFffd + kFffd}},
        ParseCase{"lone high surrogate escape", R"({"message":"x\ud800y"})",
                  Want{"x" + kFffd + "y"}},
        ParseCase{"lone low surrogate escape", R"({"message":"\udc00"})", Want{kFffd}},
        ParseCase{"reversed pair", R"({"message":"\udc00\ud800"})", Want{kFffd + kFffd}},
        ParseCase{"escaped pair", R"({"message":"\ud83d\ude00"})", Want{"\xF0\x9F\x98\x80"}},
        ParseCase{"raw control character", "{\"message\":\"a\nb\"}", std::nullopt},
        ParseCase{"raw DEL", "{\"message\":\"a\x7F\"}", Want{"a\x7F"}},
        ParseCase{"escaped NUL", R"({"message":"a\u0000b"})", Want{std::string("a\0b", 3)}}),
    support::PrintedName());

// The limit is 10000 levels, counting the outermost object, and skipped values count too. In the
// mixed rows the innermost {} adds a level of its own: DeepMember(9999, ...) makes 1 + 9998 + 1 =
// 10000 and passes, one more fails. Depth is counted only within the first value, so the 20000
// open brackets after a complete object do no harm.
INSTANTIATE_TEST_SUITE_P(
    Nesting, ParseResponseTest,
    testing::Values(
        ParseCase{"arrays to 10000 levels", DeepMember(10000, "[", "", "]"), kS1Code7},
        ParseCase{"arrays to 10001 levels", DeepMember(10001, "[", "", "]"), std::nullopt},
        ParseCase{"objects to 10000 levels", DeepMember(10000, "{\"a\":", "0", "}"), kS1Code7},
        ParseCase{"objects to 10001 levels", DeepMember(10001, "{\"a\":", "0", "}"), std::nullopt},
        ParseCase{"mixed to 10000 levels", DeepMember(9999, "[", "{}", "]"), kS1Code7},
        ParseCase{"mixed to 10001 levels", DeepMember(10000, "[", "{}", "]"), std::nullopt},
        ParseCase{"deep nesting then junk",
                  "{\"x\":" + support::Nest(9999, "[", "", "]") + ",\"code\":7}" +
                      support::Nest(20000, "[", "", ""),
                  Want{"", "", 7}},
        ParseCase{"far too deep and cut short", "{\"x\":" + std::string(100000, '['),
                  std::nullopt}),
    support::PrintedName());

// A record of its own, to show that Parse serves any record that lists its fields; its keys
// hold a k, for the Kelvin sign.
struct Item {
  std::string Kind;
  std::int64_t Rank = 0;
  bool Keep = false;
  std::string Note;
  // Filled from the key "Note", which differs from the key of the field above only in case; the
  // pair exists to tell an exact match from a folded one.
  std::string NoteUpper;

  // Pairs each JSON key with the member it fills. The order matters when a name matches several
  // keys only after folding: the earliest entry takes it, so "note" must stay ahead of "Note" for
  // the test below.
  static constexpr auto Fields() {
    return std::make_tuple(std::pair{"kind", &Item::Kind}, std::pair{"rank", &Item::Rank},
                           std::pair{"keep", &Item::Keep}, std::pair{"note", &Item::Note},
                           std::pair{"Note", &Item::NoteUpper});
  }
};

TEST(ParseTest, KelvinSignMatchesKInAnyRecord) {
  // The Kelvin sign U+212A appears raw, as E2 84 AA, in the first key and as an escape in the
  // other two, so both spellings are tried, at the start of a name and at its end.
  auto r = utils::Parse<Item>(
      "{\"\xE2\x84\xAA"
      R"(ind":"a","ran\u212A":3,"\u212Aeep":true})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ((*r)->Kind, "a");
  EXPECT_EQ((*r)->Rank, 3);
  EXPECT_TRUE((*r)->Keep);

  // Parsing succeeds here because the name is merely unknown and its value is skipped; the empty
  // Kind shows that it was not stored.
  auto longs = utils::Parse<Item>(R"({"\u017Find":"a"})");  // a long s is no k
  ASSERT_TRUE(longs.has_value());
  EXPECT_EQ((*longs)->Kind, "");
}

TEST(ParseTest, AnExactKeyBeatsAnEarlierFoldedOne) {
  // "Note" goes to NoteUpper although "note" is listed first and folds to the same name, because
  // an exact match is preferred. "note" then sets Note to "lower", and "NOTE" overwrites that with
  // "folded".
  auto r = utils::Parse<Item>(R"({"Note":"upper","note":"lower","NOTE":"folded"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // "NOTE" matches no key exactly, so the first key that folds to it takes it.
  EXPECT_EQ((*r)->Note, "folded");
  EXPECT_EQ((*r)->NoteUpper, "upper");
}

// A record filled again for the next report: nothing of the last one may show through, whichever
// fields the new value names, and the room of its texts is kept.
TEST(ParseTest, ParseIntoResetsEveryFieldOfAReusedRecord) {
  // Between them the rows cover a null value, an object without members, and objects naming some
  // of the fields. The last row matters most: a null member assigns nothing, so Message can end up
  // empty only if the record was reset before its members were read.
  const struct {
    std::string_view json;
    Response want;
  } cases[] = {
      {"null", {.Message = "", .Server = "", .Code = 0, .Reconciled = false}},
      {"{}", {.Message = "", .Server = "", .Code = 0, .Reconciled = false}},
      {R"({"code":7})", {.Message = "", .Server = "", .Code = 7, .Reconciled = false}},
      {R"({"server":"b","message":null})",
       {.Message = "", .Server = "b", .Code = 0, .Reconciled = false}},
  };
  for (const auto& c : cases) {
    // Each pass starts from a record with every field set to something other than its zero value,
    // so a field that was not reset shows up. The 100 characters are too long for the small-string
    // buffer of the common standard libraries, so the text lives in an allocated block.
    Response r{
        .Message = std::string(100, 'm'), .Server = "a.example", .Code = 500, .Reconciled = true};
    // Taken before the parse, so that an unchanged address afterwards shows the same block is
    // still in use, even where Message is now empty. Replacing the string with a new one instead
    // of clearing it would fail this check.
    const auto* room = r.Message.data();
    ASSERT_TRUE(utils::ParseInto(c.json, r).has_value()) << c.json;
    EXPECT_EQ(r.Message, c.want.Message) << c.json;
    EXPECT_EQ(r.Server, c.want.Server) << c.json;
    EXPECT_EQ(r.Code, c.want.Code) << c.json;
    EXPECT_EQ(r.Reconciled, c.want.Reconciled) << c.json;
    EXPECT_EQ(r.Message.data(), room) << "the message's room was given up";
  }
}

}  // namespace parse_test
}  // namespace
