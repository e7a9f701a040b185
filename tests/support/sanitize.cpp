#include "support/sanitize.hpp"

#include "text/utf8.hpp"

namespace support {

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Copy the longest run of well-formed text in one go; only invalid bytes are rewritten.
    std::size_t run = 0;
    utf8::Decoded d{};
    while (run < s.size()) {
      d = utf8::DecodeFront(s.substr(run));
      if (!d.valid) break;
      run += d.size;
    }
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (!s.empty()) {
      utf8::Append(out, utf8::kReplacement);
      s.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace support
