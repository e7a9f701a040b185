/*
 * Checks how app::AnswerReader turns a stream of bytes into answers: the first word of each line,
 * with a replacement character for each byte that is not valid UTF-8. Most tests feed it from a
 * scripted source that fixes what each read returns, so a split inside a character, a word or a
 * line comes out the same on every run; one uses a real pipe. A script marked as staying open
 * turns a needless read into a test failure instead of a hang. One reader serves successive Next()
 * calls, so bytes already read past one line must be kept for the next answer.
 */
#include "main/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace {
namespace input_test {

// Stands for a read(2) that gives 0: the end of input, or an unreadable source.
const std::string kEnd = "<end>";

// Gives its chunks one read at a time, each read no more than one chunk. When the chunks are
// used up it either reports the end for good or, like a pipe that stays open, fails the test.
class ScriptedSource final : public console::ByteSource {
 public:
  ScriptedSource(std::vector<std::string> chunks, bool stays_open)
      : chunks_(std::move(chunks)), stays_open_(stays_open) {}
  // Consumes the script as it goes: a chunk longer than buf is served over several reads, 10 bytes
  // into a buffer of 4 as 4, 4 and 2.
  std::size_t Read(std::span<char> buf) override {
    ++reads;
    if (next_ == chunks_.size()) {
      // A non-fatal failure: the 0 returned next lets the reader finish and the test go on.
      if (stays_open_) ADD_FAILURE() << "read past the bytes available: it would wait forever";
      return 0;
    }
    std::string& chunk = chunks_[next_];
    // The marker is used up by one read, so the chunks after it can still be read: this end is not
    // for good.
    if (chunk == kEnd) {
      ++next_;
      return 0;
    }
    std::size_t n = std::min(chunk.size(), buf.size());
    std::memcpy(buf.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    return n;
  }
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool stays_open_;
};

struct Case {
  const char* what;
  std::vector<std::string> chunks;
  // What successive calls of Next() must return; their number is the number of calls made.
  std::vector<std::string> answers;
  // True where the answers must come from the chunks alone; false where the reader has to meet the
  // end.
  bool stays_open = false;
};

// Expected once per invalid byte: E2 82 cut by a line feed gives two.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(AnswerReader, ReadsByTheRules) {
  // An end also cuts a character: after "ab", E2 and the end, the later 80 A8 are two stray bytes,
  // not the rest of U+2028. The stray byte's literal is split before the b because a hex escape
  // would take that letter in as a digit.
  const Case cases[] = {
      {"a word and its line feed", {"tok\n"}, {"tok"}, true},
      {"nothing at all", {}, {"", "", ""}},
      {"blank line", {"\n"}, {""}, true},
      {"white space only", {" \t\v\f\r\n"}, {""}, true},
      {"lines in a row", {"a\nb\n\nd\n"}, {"a", "b", "", "d"}, true},
      {"blanks, tabs and CR LF around the word", {" \t tok \t\r\n"}, {"tok"}, true},
      {"wide white space around the word",
       {"\u00A0\u1680\u2000\u200A\u202F\u205F\u3000\u0085tok\u2028\u2029\n"},
       {"tok"},
       true},
      {"not white space: U+200B and U+FEFF", {"\u200Bx\uFEFF\n"}, {"\u200Bx\uFEFF"}, true},
      {"CR alone ends the word", {"ab\rcd\nef\n"}, {"ab", "ef"}, true},
      {"the rest of a two-word line is dropped", {"ab cd\nef\n"}, {"ab", "ef"}, true},
      {"U+2028 separates words", {"ab\u2028cd\nef\n"}, {"ab", "ef"}, true},
      {"last line without a line feed", {"a\nlast"}, {"a", "last", ""}},
      {"trailing blanks at the end", {"tok \t"}, {"tok", ""}},
      {"two words at the end", {"ab cd"}, {"ab", ""}},
      {"valid multi-byte text", {"Z\u00FCrich \U0001D11E\n"}, {"Z\u00FCrich"}, true},
      {"U+FFFD as typed", {R + "\n"}, {R}, true},
      {"stray byte",
       {"a\xFF"
        "b\n"},
       {"a" + R + "b"},
       true},
      {"lone continuation, even 0x85", {"\x85x\n"}, {R + "x"}, true},
      {"overlong, one per byte", {"\xC0\xAF\xE0\x80\xAF\n"}, {R + R + R + R + R}, true},
      {"surrogate, one per byte", {"\xED\xA0\x80\n"}, {R + R + R}, true},
      {"above U+10FFFF, one per byte", {"\xF4\x90\x80\x80\n"}, {R + R + R + R}, true},
      {"sequence cut by a line feed", {"\xE2\x82\nx\n"}, {R + R, "x"}, true},
      {"sequence cut by a blank", {"a\xF0\x9F\x98 b\n"}, {"a" + R + R + R}, true},
      {"cut sequence is known invalid without another read", {"\xF0\x9F\n"}, {R + R}, true},
      {"sequence cut by the end", {"ab\xE2\x80"}, {"ab" + R + R, ""}},
      {"character split over reads", {"\xF0\x9F", "\x98", "\x80\n"}, {"\U0001F600"}, true},
      {"white space split over reads", {"ab\xE2", "\x80\xA8", "cd\n", "ef\n"}, {"ab", "ef"}, true},
      {"leading white space split over reads", {" \xE3\x80", "\x80x\n"}, {"x"}, true},
      {"split sequence that turns out invalid", {"a\xE2", "\x28\n"}, {"a" + R + "("}, true},
      {"cut at the end of one answer's input", {"ab\xE2", kEnd, "\x80\xA8\n"}, {"ab" + R, R + R}},
      {"word split over reads", {"t", "o", "k", "\n"}, {"tok"}, true},
      {"line feed in a later read", {"tok", "  ", "\r", "\n"}, {"tok"}, true},
      {"dropped rest spread over reads", {"a b", "cd", "e\nf\n"}, {"a", "f"}, true},
      {"each answer tries again after the end",
       {"a", kEnd, "b\n", kEnd, kEnd, "c"},
       {"a", "b", "", "", "c", ""}},
      {"end after leading blanks", {"  ", kEnd, "y\n"}, {"", "y"}},
      {"end in the dropped rest", {"a b", kEnd, "c\n"}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh source and reader for each case, so no leftover bytes pass from one to the next.
    ScriptedSource source(c.chunks, c.stays_open);
    app::AnswerReader reader(source);
    for (const auto& want : c.answers) EXPECT_EQ(reader.Next(), want);
  }
}

// A word longer than the reader's buffer, with two-byte characters that reads cut in the middle.
TEST(AnswerReader, LongWordOverManyReads) {
  std::string word;
  while (word.size() < 20000) word += "\u00E9";
  std::string all = "  " + word + " x\nnext\n";
  std::vector<std::string> chunks;
  // The two leading blanks put each character at an even offset, so the odd cuts at 4095 and 12285
  // fall inside one, while those at 8190 and 16380 fall between two.
  for (std::size_t i = 0; i < all.size(); i += 4095) chunks.push_back(all.substr(i, 4095));
  ScriptedSource source(chunks, true);
  app::AnswerReader reader(source);
  EXPECT_EQ(reader.Next(), word);
  EXPECT_EQ(reader.Next(), "next");
}

// A pipe that gives a line and stays open: the answer comes without waiting for more.
TEST(AnswerReader, AnswersFromAPipeThatStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "tok\r\n2\n", 7), 7);
  console::FdSource source(fds[0]);
  app::AnswerReader reader(source);
  // The write end is still open here, so a read beyond the seven bytes written would block.
  EXPECT_EQ(reader.Next(), "tok");
  EXPECT_EQ(reader.Next(), "2");
  ::close(fds[1]);
  // With the write end closed and the pipe empty, read(2) gives 0 and the answer is empty.
  EXPECT_EQ(reader.Next(), "");
  ::close(fds[0]);
}

TEST(AnswerReader, InputPrintsThePromptInOneWriteThenReads) {
  ScriptedSource source({"ns\n"}, true);
  app::AnswerReader reader(source);
  std::string answer;
  const auto writes = support::StdoutWrites([&] { answer = app::input(reader, "Namespace: "); });
  EXPECT_EQ(answer, "ns");
  // A single element: the prompt is neither split over writes nor followed by a line feed.
  EXPECT_EQ(writes, std::vector<std::string>{"Namespace: "});
}

}  // namespace input_test
}  // namespace
