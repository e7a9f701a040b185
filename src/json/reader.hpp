#pragma once
// A pull reader for the first JSON value (RFC 8259) of a byte buffer.
//
// Our own rather than a library's: the C++ JSON libraries at hand reject malformed UTF-8 or lone
// surrogate escapes, where status messages must take them and read U+FFFD instead. Nesting is
// kept on a fixed bit stack, not the call stack, so the deepest allowed value cannot overflow it;
// strings are only located while reading and decoded on demand, so skipped values cost a scan.

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace json {

/// Objects and arrays nest at most this deep; one level more is an error.
inline constexpr std::size_t kMaxDepth = 10000;

/// What the reader met next.
enum class Event {
  kNull,
  kFalse,
  kTrue,
  kNumber,       ///< a number; see Int64()
  kString,       ///< a string value; see StringView() and StringTo()
  kKey,          ///< an object member's name, colon consumed; see StringView() and StringTo()
  kBeginObject,  ///< {
  kEndObject,    ///< }
  kBeginArray,   ///< [
  kEndArray,     ///< ]
};

/// Reads the first JSON value of a buffer event by event, and ignores whatever follows it.
class Reader {
 public:
  /// A reader over `input`, which must outlive it. Nothing is read past `input`'s end.
  explicit Reader(std::string_view input) : in_(input) {}
  /// Refused: the reader would outlive the temporary string.
  template <std::same_as<std::string> S>
  explicit Reader(S&&) = delete;

  /// The next event of the first value, or an error on malformed or cut input, on nesting deeper
  /// than kMaxDepth, and on a call after the first value has ended.
  tovu::Result<Event> Next();

  /// Consumes one whole value, which must come next (at the start or after a kKey), however deep.
  tovu::Result<void> Skip();

  /// True once the first value has been read to its last byte.
  bool Done() const { return done_; }

  /// After kNumber: its value when integral and within the int64 range.
  std::optional<std::int64_t> Int64() const;

  /// After kString or kKey: the decoded text, either straight from the input or, when it had
  /// escapes or malformed UTF-8, decoded into `scratch`.
  std::string_view StringView(std::string& scratch) const;

  /// After kString or kKey: replaces `out` with the decoded text.
  void StringTo(std::string& out) const;

 private:
  tovu::Result<Event> Value();
  tovu::Result<Event> Key();
  tovu::Result<Event> Close(Event e);
  tovu::Result<void> ScanString();
  tovu::Result<void> ScanNumber();
  tovu::Result<Event> Literal(std::string_view word, Event e);
  tovu::Result<Event> Open(bool object, Event e);
  void SkipSpace();
  void DecodeInto(std::string& out) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::bitset<kMaxDepth> is_object_;  // per open level: object (1) or array (0)
  bool after_value_ = false;          // a value just ended in the innermost container
  bool after_key_ = false;            // a member name and colon were read; its value is due
  bool done_ = false;
  std::string_view token_;  // string contents between the quotes, or number text
  bool plain_ = true;       // the string has no escape and no byte >= 0x80
  bool integral_ = false;
};

}  // namespace json
