/*
 * Builds a JSON string in one pass over the input, copying what may stand as it is and replacing
 * the rest with escapes. Both overloads share one template, so ordinary and secret buffers receive
 * the same bytes.
 */
#include "json/writer.hpp"

#include "text/utf8.hpp"

namespace json {
namespace {

template <class String>
void Append(String& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Enough for the text and its two quotation marks when nothing needs escaping; an escape can
  // turn one byte into six, and the buffer then grows further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Non-ASCII input is taken a sequence at a time, so the switch below sees single ASCII bytes
    // only.
    if (b >= 0x80) {
      const utf8::Decoded d = utf8::DecodeFront(s.substr(i));
      if (!d.valid) {
        out.append("\\ufffd");
      } else if (d.code == 0x2028) {
        out.append("\\u2028");
      } else if (d.code == 0x2029) {
        out.append("\\u2029");
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        if (b < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { Append(out, s); }

void AppendString(tovu::SecretBuffer& out, std::string_view s) { Append(out, s); }

}  // namespace json
