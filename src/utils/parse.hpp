#pragma once
// Decoding a record from the first JSON value of a message. A record type lists its fields once,
// as a static constexpr `Fields()` tuple of {JSON key, member pointer} pairs; the member types
// may be std::string, tovu::Secret, std::int64_t and bool, and the keys must be ASCII.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/reader.hpp"

namespace utils {

namespace detail {

/// The index of the key that `name` matches: exactly if any does, else the first that matches
/// under Unicode simple case folding; `keys.size()` when none does.
std::size_t FindKey(std::span<const std::string_view> keys, std::string_view name);

/// Stores the value that starts with `e` in a field of its type, or fails on a value that does
/// not fit it; null leaves the field as it is.
tovu::Result<void> Store(json::Reader& reader, json::Event e, std::string& field);
/// A text, for a field that holds a secret.
tovu::Result<void> Store(json::Reader& reader, json::Event e, tovu::Secret& field);
/// Integers only: no fraction, no exponent, within the int64 range.
tovu::Result<void> Store(json::Reader& reader, json::Event e, std::int64_t& field);
/// true and false only.
tovu::Result<void> Store(json::Reader& reader, json::Event e, bool& field);

template <class T>
constexpr auto Keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.first...}; },
      T::Fields());
}

// The folding in FindKey is complete for ASCII keys only.
template <class T>
consteval bool KeysAreAscii() {
  for (std::string_view key : Keys<T>()) {
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

inline void Reset(std::string& field) { field.clear(); }
inline void Reset(tovu::Secret& field) { field.Wipe(); }
inline void Reset(std::int64_t& field) { field = 0; }
inline void Reset(bool& field) { field = false; }

template <class T>
tovu::Result<void> StoreAt(T& record, std::size_t index, json::Reader& reader, json::Event e) {
  tovu::Result<void> result;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i++ == index ? (void)(result = Store(reader, e, record.*f.second)) : void()), ...);
      },
      T::Fields());
  return result;
}

}  // namespace detail

/// Fills `record` from the first JSON value of `bytes` (what follows it is ignored), as Parse
/// does; the fields are reset first, keeping the room of its strings. On failure the record holds
/// no meaning.
template <class T>
tovu::Result<void> ParseInto(std::string_view bytes, T& record) {
  static_assert(detail::KeysAreAscii<T>(), "record keys must be ASCII");
  static constexpr auto kKeys = detail::Keys<T>();
  std::apply([&record](const auto&... f) { (detail::Reset(record.*f.second), ...); }, T::Fields());
  json::Reader reader(bytes);
  auto e = reader.Next();
  if (!e) return std::unexpected(e.error());
  if (*e == json::Event::kNull) return {};
  if (*e != json::Event::kBeginObject) return tovu::Fail("parse: the value is not an object");
  std::string scratch;
  for (;;) {
    e = reader.Next();
    if (!e) return std::unexpected(e.error());
    if (*e == json::Event::kEndObject) return {};
    const std::size_t index = detail::FindKey(kKeys, reader.StringView(scratch));
    if (index == kKeys.size()) {
      if (auto skipped = reader.Skip(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    e = reader.Next();
    if (!e) return std::unexpected(e.error());
    if (auto stored = detail::StoreAt(record, index, reader, *e); !stored) {
      return std::unexpected(stored.error());
    }
  }
}

/// A new record from the first JSON value of `bytes` (what follows it is ignored): null gives an
/// all-zero record, an object sets the fields its members name; anything else, malformed input
/// or a value that does not fit its field fails the whole call.
template <class T>
tovu::Result<std::unique_ptr<T>> Parse(std::string_view bytes) {
  auto record = std::make_unique<T>();
  if (auto parsed = ParseInto(bytes, *record); !parsed) return std::unexpected(parsed.error());
  return record;
}

}  // namespace utils
