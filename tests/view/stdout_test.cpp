/*
 * Checks the exact bytes view::Stdout writes for a report. A table row pairs a report with its
 * line; the test captures standard output around one Write call and compares the list of writes
 * with that line alone. The first test takes the view NewStdout gives, the second a view built
 * with true, which escapes control characters before it pads the name.
 */
#include "view/stdout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace {
namespace stdout_test {

using protocol::Response;

struct Line {
  const char* what;
  Response report;
  std::string line;
};

// The message is filled in although it must not appear: a report with a server name prints only
// that name and a state.
Response Server(std::string server, std::int64_t code, bool reconciled) {
  return {.Message = "never shown",
          .Server = std::move(server),
          .Code = code,
          .Reconciled = reconciled};
}

// An empty server selects the other form of line, "[error] code: message". Reconciled is true to
// show that it does not turn such a report into OK.
Response NoServer(std::int64_t code, std::string message) {
  return {.Message = std::move(message), .Server = "", .Code = code, .Reconciled = true};
}

const std::vector<Line>& Lines() {
  // The name is cut at the first dot and padded on the left to 15 characters: alpha gets 10
  // spaces, a 20-character name none. Code 200 gives OK or Stale by Reconciled, another code
  // Error. The NUL row passes explicit lengths, since a plain literal would end at the NUL: 11
  // bytes of prefix, 3 of message and the line feed make 15.
  static const std::vector<Line> lines = {
      {"five ASCII chars", Server("alpha.tovu.example", 200, true), "          alpha: OK\n"},
      {"not reconciled", Server("alpha", 200, false), "          alpha: Stale\n"},
      {"code wins over reconciled", Server("alpha", 500, true), "          alpha: Error\n"},
      {"missing code", Server("alpha", 0, false), "          alpha: Error\n"},
      {"code 201", Server("alpha", 201, true), "          alpha: Error\n"},
      {"only the first dot splits", Server("a.b.c", 200, true), "              a: OK\n"},
      {"other dots do not split", Server("a\u3002b", 200, true), "            a\u3002b: OK\n"},
      {"leading dot", Server(".tovu.example", 200, true), "               : OK\n"},
      {"dot alone", Server(".", 200, false), "               : Stale\n"},
      {"two-byte characters count once",
       Server("\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4.x", 200, true),
       "          \xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4: OK\n"},
      {"four-byte character counts once", Server("\xF0\x9F\x98\x80", 200, true),
       "              \xF0\x9F\x98\x80: OK\n"},
      {"invalid bytes count one each and pass unchanged", Server("a\xFF\xE2\x82z", 200, true),
       "          a\xFF\xE2\x82z: OK\n"},
      {"exactly 15 characters", Server("abcdefghijklmno.x", 200, true), "abcdefghijklmno: OK\n"},
      {"20 characters printed whole", Server("abcdefghijklmnopqrst", 200, true),
       "abcdefghijklmnopqrst: OK\n"},
      {"14 characters", Server("abcdefghijklmn", 200, true), " abcdefghijklmn: OK\n"},
      {"empty server with code 200", NoServer(200, "fine"), "[error] 200: fine\n"},
      {"empty report", Response{}, "[error] 0: \n"},
      {"negative code", NoServer(-42, "bad"), "[error] -42: bad\n"},
      {"smallest code", NoServer(std::numeric_limits<std::int64_t>::min(), "m"),
       "[error] -9223372036854775808: m\n"},
      {"largest code", NoServer(std::numeric_limits<std::int64_t>::max(), "m"),
       "[error] 9223372036854775807: m\n"},
      {"message byte for byte", NoServer(404, "not\nfound\t\r\xFF \"x\""),
       "[error] 404: not\nfound\t\r\xFF \"x\"\n"},
      {"message with a NUL", NoServer(1, std::string("a\0b", 3)),
       std::string("[error] 1: a\0b\n", 15)},
  };
  return lines;
}

TEST(ViewStdout, EachReportIsOneLineInOneWrite) {
  for (const auto& c : Lines()) {
    SCOPED_TRACE(c.what);
    // Standard output is a socket here: no terminal, so the bytes stand as they came.
    const auto writes = support::StdoutWrites([&] { view::NewStdout().Write(c.report); });
    // A list of one element also fails the case when the right bytes arrive in two writes.
    EXPECT_EQ(writes, std::vector<std::string>{c.line});
  }
}

// On a terminal what the service sent is shown, never obeyed, and the column counts what is
// shown.
TEST(ViewStdout, ATerminalViewShowsControlsEscapedAndAlignsWhatItShows) {
  // Padding counts the escaped form: ESC becomes six characters, so the first name shows 11 and
  // gets 4 spaces, while three BELs show 18 and get none. An escaped line feed keeps a message
  // from starting a line of its own.
  const Line lines[] = {
      {"ESC sequence in a name", Server("\x1b[2Jab", 200, true), "    \\u001b[2Jab: OK\n"},
      {"carriage return", Server("a\rb", 200, false), "       a\\u000db: Stale\n"},
      {"right-to-left override", Server("\u202eKO :ab", 200, true), "   \\u202eKO :ab: OK\n"},
      {"C1 control", Server("a\u0085b", 500, true), "       a\\u0085b: Error\n"},
      {"longer than the column once escaped", Server("\x07\x07\x07", 200, true),
       "\\u0007\\u0007\\u0007: OK\n"},
      {"plain name unchanged", Server("alpha.x", 200, true), "          alpha: OK\n"},
      {"line feed in a message", NoServer(500, "a\n      fake: OK"),
       "[error] 500: a\\u000a      fake: OK\n"},
      {"title-setting OSC", NoServer(1, "\x1b]0;pwned\x07x"),
       "[error] 1: \\u001b]0;pwned\\u0007x\n"},
  };
  // The flag is given by hand because the captured output is no terminal.
  const view::Stdout view(true);
  for (const auto& c : lines) {
    SCOPED_TRACE(c.what);
    const auto writes = support::StdoutWrites([&] { view.Write(c.report); });
    EXPECT_EQ(writes, std::vector<std::string>{c.line});
  }
}

}  // namespace stdout_test
}  // namespace
