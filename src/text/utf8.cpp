#include "text/utf8.hpp"

#include <cstdint>

namespace utf8 {

namespace {

constexpr Decoded kInvalid{kReplacement, 1, false};

bool InRange(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// One table of lead bytes for decoding and for telling a cut sequence: the ranges of the second
// byte rule out overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4)
// before the rest is looked at.
struct Lead {
  std::size_t size;  // 0: the byte starts no sequence
  char32_t bits;     // the code point bits the lead byte carries
  unsigned lo;       // the range of the second byte
  unsigned hi;
};

Lead LeadOf(unsigned char b0) {
  if (b0 < 0x80) return {1, b0, 0, 0};
  if (InRange(b0, 0xC2, 0xDF)) return {2, char32_t(b0 & 0x1F), 0x80, 0xBF};
  if (InRange(b0, 0xE0, 0xEF)) {
    return {3, char32_t(b0 & 0x0F), b0 == 0xE0 ? 0xA0u : 0x80u, b0 == 0xED ? 0x9Fu : 0xBFu};
  }
  if (InRange(b0, 0xF0, 0xF4)) {
    return {4, char32_t(b0 & 0x07), b0 == 0xF0 ? 0x90u : 0x80u, b0 == 0xF4 ? 0x8Fu : 0xBFu};
  }
  return {0, 0, 0, 0};
}

// True when byte `i` (from 1) of a sequence led by `lead` may follow the bytes before it.
bool Continues(const Lead& lead, std::size_t i, unsigned char b) {
  return i == 1 ? InRange(b, lead.lo, lead.hi) : InRange(b, 0x80, 0xBF);
}

}  // namespace

Decoded DecodeFront(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // A lead byte whose sequence breaks off is replaced on its own and decoding restarts at the
  // very next byte.
  const Lead lead = LeadOf(b0);
  if (lead.size == 0 || s.size() < lead.size) return kInvalid;
  char32_t code = lead.bits;
  for (std::size_t i = 1; i < lead.size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!Continues(lead, i, b)) return kInvalid;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, lead.size, true};
}

bool IsCutPrefix(std::string_view s) {
  if (s.empty()) return false;
  const Lead lead = LeadOf(static_cast<unsigned char>(s[0]));
  if (s.size() >= lead.size) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!Continues(lead, i, static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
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
