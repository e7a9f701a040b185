#pragma once
// Reading the answers of the dialogue: one word per question, from a byte source read as UTF-8.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "console/source.hpp"
#include "text/utf8.hpp"

namespace app {

/// Reads answers from a byte source; each answer reads on from where the previous one stopped.
class AnswerReader {
 public:
  /// Reads from `source`, which must outlive the reader.
  explicit AnswerReader(console::ByteSource& source) : source_(source) {}

  /// The next answer: the first word of the line (white space around it and the rest of the line
  /// up to and including its line feed are consumed and dropped), empty for a blank line, and
  /// empty when input ends or fails before a word begins. A byte of no well-formed UTF-8
  /// sequence stands in the answer as U+FFFD. Reads no byte past the line feed.
  std::string Next();
  /// Next() for an answer that is a secret: neither the result nor the reader's buffer keeps a
  /// copy once the result is gone (the reader overwrites every byte it has consumed).
  tovu::Secret NextSecret();
  /// The bytes that the last answer's line took, its line feed included.
  std::size_t LineSize() const { return line_; }

 private:
  void advance(std::size_t n) {
    begin_ += n;
    line_ += n;
  }
  void readWord(tovu::Secret& word);
  std::optional<utf8::Decoded> peek();
  void dropLine();
  bool fill();

  console::ByteSource& source_;
  std::array<char, 4096> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t line_ = 0;
  bool ended_ = false;  // this answer has met the end of input; a later answer tries again
};

/// The reader over standard input that every question shares.
AnswerReader& StdinAnswers();

/// Prints `prompt` in one write, then reads one answer from `in`.
std::string input(AnswerReader& in, std::string_view prompt);

/// input() for an answer that is a secret (see AnswerReader::NextSecret).
tovu::Secret inputSecret(AnswerReader& in, std::string_view prompt);

}  // namespace app
