/*
 * Reads JSON as a sequence of events, driven by a cursor and a few flags. Next looks at depth_,
 * after_key_ and after_value_ to decide what may stand at the cursor, then hands over to Value,
 * Key or Close, which move the cursor and set the flags for the following call. Strings and
 * numbers leave only a view of their text in token_, so Int64, StringView and StringTo must be
 * called before another string or number is read.
 */
#include "json/reader.hpp"

#include <charconv>
#include <system_error>

#include "text/utf8.hpp"

namespace json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit; ScanString relies on that to reject a bad
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, already checked by the scan.
char32_t Hex4(const char* p) {
  char32_t v = 0;
  // Each digit shifts the earlier ones up four bits, so "00e9" gives 0xE9.
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(HexValue(p[i]));
  return v;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

tovu::Result<Event> Reader::Next() {
  if (done_) return tovu::Fail("json: the value has already ended");
  SkipSpace();
  if (pos_ >= in_.size()) {
    return tovu::Fail(depth_ == 0 ? "json: no value" : "json: value cut short");
  }
  // At depth 0 nothing has been read yet, since done_ was ruled out above. Handling that case here
  // also keeps the index depth_ - 1 below from wrapping around.
  if (depth_ == 0 || after_key_) {
    after_key_ = false;
    return Value();
  }
  const bool object = is_object_[depth_ - 1];
  const char close = object ? '}' : ']';
  const char c = in_[pos_];
  // Tested before the comma, so an empty container and one that ends after a value take the same
  // path. Once a comma is consumed, control goes straight to Key or Value, which reject a bracket:
  // "[1,]" is an error.
  if (c == close) {
    ++pos_;
    return Close(object ? Event::kEndObject : Event::kEndArray);
  }
  if (after_value_) {
    if (c != ',') return tovu::Fail("json: expected a comma or the end of the container");
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return tovu::Fail("json: value cut short");
    after_value_ = false;
  }
  return object ? Key() : Value();
}

tovu::Result<void> Reader::Skip() {
  // Taken before Next, because opening a container raises depth_ by one; the loop has passed the
  // matching end once depth_ is back at this level.
  const std::size_t base = depth_;
  auto e = Next();
  if (!e) return std::unexpected(e.error());
  switch (*e) {
    case Event::kBeginObject:
    case Event::kBeginArray:
      while (depth_ > base) {
        e = Next();
        if (!e) return std::unexpected(e.error());
      }
      return {};
    // The event has been consumed by the time this error is returned.
    case Event::kKey:
    case Event::kEndObject:
    case Event::kEndArray:
      return tovu::Fail("json: no value to skip here");
    default:
      return {};
  }
}

std::optional<std::int64_t> Reader::Int64() const {
  // Judged by spelling, not by value: 1.0 and 1e3 give nothing although they are whole.
  if (!integral_) return std::nullopt;
  std::int64_t v = 0;
  const char* end = token_.data() + token_.size();
  const auto [ptr, ec] = std::from_chars(token_.data(), end, v);
  // Digits beyond the range, such as 9223372036854775808, end here with an out-of-range code.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return v;
}

// The result points into the input or into scratch, so in the second case it holds only until
// scratch is changed or destroyed.
std::string_view Reader::StringView(std::string& scratch) const {
  if (plain_) return token_;
  DecodeInto(scratch);
  return scratch;
}

void Reader::StringTo(std::string& out) const {
  if (plain_) {
    out.assign(token_);
  } else {
    DecodeInto(out);
  }
}

tovu::Result<Event> Reader::Value() {
  const char c = in_[pos_];
  switch (c) {
    case '{':
      return Open(true, Event::kBeginObject);
    case '[':
      return Open(false, Event::kBeginArray);
    case '"': {
      if (auto r = ScanString(); !r) return std::unexpected(r.error());
      break;
    }
    case 't':
      return Literal("true", Event::kTrue);
    case 'f':
      return Literal("false", Event::kFalse);
    case 'n':
      return Literal("null", Event::kNull);
    default:
      if (c != '-' && !IsDigit(c)) return tovu::Fail("json: unexpected character");
      if (auto r = ScanNumber(); !r) return std::unexpected(r.error());
      after_value_ = true;
      done_ = depth_ == 0;
      return Event::kNumber;
  }
  after_value_ = true;
  done_ = depth_ == 0;
  return Event::kString;
}

tovu::Result<Event> Reader::Key() {
  if (in_[pos_] != '"') return tovu::Fail("json: expected a member name");
  if (auto r = ScanString(); !r) return std::unexpected(r.error());
  SkipSpace();
  if (pos_ >= in_.size()) return tovu::Fail("json: value cut short");
  if (in_[pos_] != ':') return tovu::Fail("json: expected a colon");
  ++pos_;
  after_key_ = true;
  return Event::kKey;
}

tovu::Result<Event> Reader::Open(bool object, Event e) {
  // Checked before the write, so the highest bit used is kMaxDepth - 1.
  if (depth_ == kMaxDepth) return tovu::Fail("json: nested too deep");
  // Written for arrays too, since a closed level leaves its old bit behind.
  is_object_[depth_] = object;
  ++depth_;
  ++pos_;
  after_value_ = false;
  return e;
}

// Next has already stepped over the bracket. The closed container counts as a value of its parent,
// so after "[[1]" a comma or another bracket is due.
tovu::Result<Event> Reader::Close(Event e) {
  --depth_;
  after_value_ = true;
  done_ = depth_ == 0;
  return e;
}

tovu::Result<Event> Reader::Literal(std::string_view word, Event e) {
  // substr stops at the end of the input, so a cut "tru" simply compares unequal.
  if (in_.substr(pos_, word.size()) != word) return tovu::Fail("json: unexpected character");
  pos_ += word.size();
  after_value_ = true;
  done_ = depth_ == 0;
  return e;
}

tovu::Result<void> Reader::ScanString() {
  // Only checks the syntax and notes whether decoding will have work to do; the text itself is
  // decoded when somebody asks for it.
  const std::size_t n = in_.size();
  const std::size_t start = pos_ + 1;
  bool plain = true;
  for (std::size_t i = start; i < n;) {
    const auto b = static_cast<unsigned char>(in_[i]);
    if (b == '"') {
      // The members change only here, once the closing quotation mark is found.
      token_ = in_.substr(start, i - start);
      plain_ = plain;
      pos_ = i + 1;
      return {};
    }
    if (b == '\\') {
      plain = false;
      // Leaves the loop for the error at the end: a lone backslash is the last byte.
      if (i + 1 >= n) break;
      switch (in_[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          continue;
        case 'u':
          // The escape fills i to i + 5, so i + 6 may equal n.
          if (i + 6 > n) return tovu::Fail("json: string cut short");
          for (std::size_t k = i + 2; k < i + 6; ++k) {
            if (HexValue(in_[k]) < 0) return tovu::Fail("json: bad \\u escape");
          }
          i += 6;
          continue;
        default:
          return tovu::Fail("json: bad escape");
      }
    }
    if (b < 0x20) return tovu::Fail("json: control character in a string");
    // Whether the bytes are well formed is not checked here; DecodeInto settles it, so even
    // correct non-ASCII text is not plain.
    if (b >= 0x80) plain = false;
    ++i;
  }
  return tovu::Fail("json: string cut short");
}

tovu::Result<void> Reader::ScanNumber() {
  const std::size_t n = in_.size();
  std::size_t i = pos_;
  if (in_[i] == '-') ++i;
  if (i >= n || !IsDigit(in_[i])) return tovu::Fail("json: bad number");
  // A leading zero ends the integer part. In "[012]" the number is 0, and the next call fails
  // because "1" is not a comma.
  if (in_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(in_[i])) ++i;
  }
  integral_ = true;
  if (i < n && in_[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(in_[i])) return tovu::Fail("json: bad number");
    while (i < n && IsDigit(in_[i])) ++i;
    integral_ = false;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (i >= n || !IsDigit(in_[i])) return tovu::Fail("json: bad number");
    while (i < n && IsDigit(in_[i])) ++i;
    integral_ = false;
  }
  token_ = in_.substr(pos_, i - pos_);
  pos_ = i;
  return {};
}

void Reader::SkipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Depends on ScanString having accepted token_: the escapes are read without checking bounds or
// digits again.
void Reader::DecodeInto(std::string& out) const {
  out.clear();
  const std::string_view s = token_;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\') {
      const char e = s[i + 1];  // the scan made sure every escape is whole
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t c = Hex4(s.data() + i);
          i += 4;
          if (IsHighSurrogate(c)) {
            // Only an escaped low surrogate right after completes the pair; anything else leaves
            // this one alone, and whatever follows is decoded on its own.
            char32_t low = 0;
            // The length test comes first, as it guards the reads of s[i] and s[i + 1] and the
            // four digits after them.
            if (i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u' &&
                IsLowSurrogate(low = Hex4(s.data() + i + 2))) {
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              c = utf8::kReplacement;
            }
          } else if (IsLowSurrogate(c)) {
            c = utf8::kReplacement;
          }
          utf8::Append(out, c);
          break;
        }
        default:  // the quotation mark, backslash and solidus stand for themselves
          out.push_back(e);
          break;
      }
    } else if (b < 0x80) {
      // Copies a whole run of ASCII at once, up to the next backslash or non-ASCII byte.
      std::size_t j = i + 1;
      while (j < n && s[j] != '\\' && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
    } else {
      const utf8::Decoded d = utf8::DecodeFront(s.substr(i));
      if (d.valid) {
        out.append(s.substr(i, d.size));
      } else {
        utf8::Append(out, utf8::kReplacement);
      }
      i += d.size;
    }
  }
}

}  // namespace json
