#include "text/utf8.hpp"

#include <cstdint>

namespace utf8 {

namespace {

constexpr Decoded kInvalid{kReplacement, 1, false};

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Decoded DecodeFront(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // The ranges of the second byte rule out overlong forms (E0, F0), surrogates (ED) and code
  // points above U+10FFFF (F4) before the rest is looked at; a lead byte whose sequence breaks
  // off is then replaced on its own and decoding restarts at the very next byte.
  std::size_t size = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t code = 0;
  if (InRange(b0, 0xC2, 0xDF)) {
    size = 2;
    code = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    size = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (InRange(b0, 0xF0, 0xF4)) {
    size = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < size) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (!InRange(b1, lo, hi)) return kInvalid;
  code = (code << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!InRange(b, 0x80, 0xBF)) return kInvalid;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, size, true};
}

std::size_t CountChars(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const std::size_t size = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeFront(s).size;
    s.remove_prefix(size);
    ++count;
  }
  return count;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, sizeof b);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (c >> 12)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, sizeof b);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, sizeof b);
  }
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Copy the longest run of well-formed text in one go; only invalid bytes are rewritten.
    std::size_t run = 0;
    Decoded d{};
    while (run < s.size()) {
      d = DecodeFront(s.substr(run));
      if (!d.valid) break;
      run += d.size;
    }
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (!s.empty()) {
      Append(out, kReplacement);
      s.remove_prefix(1);
    }
  }
  return out;
}

bool IsValid(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeFront(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace utf8
