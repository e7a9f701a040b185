#include "main/input.hpp"

#include <cstring>
#include <span>

#include "console/print.hpp"

namespace app {
namespace {

// True when `s` is the beginning of a well-formed UTF-8 sequence that is longer than `s`: then
// the bytes still to come decide what it is, and a read may have cut it in two.
bool isCutPrefix(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 1;
  if (s.size() >= need) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1 && lead == 0xE0) lo = 0xA0;  // overlong
    if (i == 1 && lead == 0xED) hi = 0x9F;  // surrogates
    if (i == 1 && lead == 0xF0) lo = 0x90;  // overlong
    if (i == 1 && lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    if (b < lo || b > hi) return false;
  }
  return true;
}

}  // namespace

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
  for (;;) {
    auto c = peek();
    if (!c) return;
    if (c->valid && c->code == U'\n') {
      begin_ += c->size;
      return;
    }
    if (!c->valid || !utf8::IsSpace(c->code)) break;
    begin_ += c->size;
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
    begin_ += c->size;
  }
  dropLine();
}

std::optional<utf8::Decoded> AnswerReader::peek() {
  for (;;) {
    std::string_view rest(buf_.data() + begin_, end_ - begin_);
    // A cut sequence is completed first, unless input has ended: then its bytes are invalid.
    if (!rest.empty() && (ended_ || !isCutPrefix(rest))) return utf8::DecodeFront(rest);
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
      begin_ += static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
      return;
    }
    begin_ = end_;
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

std::string input(std::string_view prompt) { return input(StdinAnswers(), prompt); }

tovu::Secret inputSecret(AnswerReader& in, std::string_view prompt) {
  console::Print(prompt);
  return in.NextSecret();
}

}  // namespace app
