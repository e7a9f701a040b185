#include "main/input.hpp"

#include <cstring>
#include <span>

#include "console/print.hpp"

namespace app {

std::string AnswerReader::Next() { return std::string(NextSecret().view()); }

tovu::Secret AnswerReader::NextSecret() {
  tovu::Secret word;
  readWord(word);
  // What has been consumed is of no further use here; for a secret it must not linger.
  tovu::Cleanse(buf_.data(), begin_);
  return word;
}

void AnswerReader::readWord(tovu::Secret& word) {
  ended_ = false;
  line_ = 0;
  for (;;) {
    auto c = peek();
    if (!c) return;
    if (c->valid && c->code == U'\n') {
      advance(c->size);
      return;
    }
    if (!c->valid || !utf8::IsSpace(c->code)) break;
    advance(c->size);
  }
  for (;;) {
    auto c = peek();
    if (!c) return;
    if (c->valid && utf8::IsSpace(c->code)) break;
    if (c->valid) {
      word.Append(std::string_view(buf_.data() + begin_, c->size));
    } else {
      word.Append("\xEF\xBF\xBD");  // U+FFFD
    }
    advance(c->size);
  }
  dropLine();
}

std::optional<utf8::Decoded> AnswerReader::peek() {
  for (;;) {
    std::string_view rest(buf_.data() + begin_, end_ - begin_);
    // A cut sequence is completed first, unless input has ended: then its bytes are invalid.
    if (!rest.empty() && (ended_ || !utf8::IsCutPrefix(rest))) return utf8::DecodeFront(rest);
    if (ended_) return std::nullopt;
    if (!fill()) ended_ = true;
  }
}

void AnswerReader::dropLine() {
  // The line feed byte is never part of a longer sequence, so the rest of the line needs no
  // decoding; nothing past the line feed is read.
  for (;;) {
    if (begin_ == end_ && (ended_ || !fill())) {
      ended_ = true;
      return;
    }
    const char* start = buf_.data() + begin_;
    if (const void* lf = std::memchr(start, '\n', end_ - begin_); lf != nullptr) {
      advance(static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1);
      return;
    }
    advance(end_ - begin_);
  }
}

bool AnswerReader::fill() {
  // Consumed bytes are overwritten before the buffer is reused: a shorter read must not leave
  // the tail of an earlier one (a token, say) behind.
  if (begin_ == end_) {
    tovu::Cleanse(buf_.data(), end_);
    begin_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    tovu::Cleanse(buf_.data() + end_, buf_.size() - end_);
    begin_ = 0;
  }
  std::size_t got = source_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  end_ += got;
  return got > 0;
}

AnswerReader& StdinAnswers() {
  static console::FdSource stdin_source(0);
  static AnswerReader reader(stdin_source);
  return reader;
}

std::string input(AnswerReader& in, std::string_view prompt) {
  console::Print(prompt);
  return in.Next();
}

tovu::Secret inputSecret(AnswerReader& in, std::string_view prompt) {
  console::Print(prompt);
  return in.NextSecret();
}

}  // namespace app
