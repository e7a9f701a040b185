/*
 * Matches JSON member names to record keys and moves single values into fields. ParseInto looks a
 * name up with FindKey, reads the next event, and passes it through StoreAt to the Store overload
 * for the field's type. Each Store gets an event already read, and asks the reader only for the
 * text or number behind it.
 */
#include "utils/parse.hpp"

#include "text/utf8.hpp"

namespace utils::detail {

namespace {

char32_t FoldAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Simple case folding, as far as it can land on ASCII: the ASCII capitals, and the two letters
// outside ASCII whose folding is an ASCII letter (long s and the Kelvin sign).
char32_t FoldToAscii(char32_t c) {
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return FoldAscii(c);
}

// Steps through name by code point and key by byte, which is sound because keys are ASCII. A name
// spelling "token" with the three-byte Kelvin sign matches in five steps over seven bytes.
bool FoldEquals(std::string_view name, std::string_view key) {
  std::size_t k = 0;
  while (!name.empty()) {
    if (k == key.size()) return false;
    char32_t c = static_cast<unsigned char>(name[0]);
    std::size_t size = 1;
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::DecodeFront(name);
      c = d.code;
      size = d.size;
    }
    if (FoldToAscii(c) != FoldAscii(static_cast<unsigned char>(key[k]))) return false;
    ++k;
    name.remove_prefix(size);
  }
  return k == key.size();
}

}  // namespace

// The exact pass runs over all keys first: with keys "ID" and "id", the name "id" gives 1,
// although "ID" would match by folding.
std::size_t FindKey(std::span<const std::string_view> keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (FoldEquals(name, keys[i])) return i;
  }
  return keys.size();
}

tovu::Result<void> Store(json::Reader& reader, json::Event e, std::string& field) {
  if (e == json::Event::kNull) return {};
  if (e != json::Event::kString) return tovu::Fail("parse: a text field needs a string");
  reader.StringTo(field);
  return {};
}

tovu::Result<void> Store(json::Reader& reader, json::Event e, tovu::Secret& field) {
  std::string text;
  auto stored = Store(reader, e, text);
  // Null also counts as stored, so the event is tested again to keep null from replacing the
  // field.
  if (stored && e == json::Event::kString) field = tovu::Secret(text);
  tovu::Cleanse(text.data(), text.capacity());
  return stored;
}

tovu::Result<void> Store(json::Reader& reader, json::Event e, std::int64_t& field) {
  if (e == json::Event::kNull) return {};
  if (e != json::Event::kNumber) return tovu::Fail("parse: an integer field needs a number");
  const auto v = reader.Int64();
  if (!v) return tovu::Fail("parse: not an integer within the int64 range");
  field = *v;
  return {};
}

tovu::Result<void> Store(json::Reader& /*reader*/, json::Event e, bool& field) {
  if (e == json::Event::kNull) return {};
  if (e != json::Event::kTrue && e != json::Event::kFalse) {
    return tovu::Fail("parse: a boolean field needs true or false");
  }
  field = e == json::Event::kTrue;
  return {};
}

}  // namespace utils::detail
