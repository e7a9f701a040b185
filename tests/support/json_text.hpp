#pragma once
// JSON texts built for tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

/// `unit` `n` times over. In a few appends, each doubling what is there: test tables build such
/// texts when the test program starts, in every one of its processes.
inline std::string Repeat(std::string_view unit, std::size_t n) {
  const std::size_t size = unit.size() * n;
  std::string s;
  s.reserve(size);
  if (size == 0) return s;
  s.append(unit);
  while (s.size() * 2 <= size) s.append(s);
  s.append(s, 0, size - s.size());
  return s;
}

/// `inner` wrapped in `depth` pairs of `open` and `close`.
inline std::string Nest(std::size_t depth, std::string_view open, std::string_view inner,
                        std::string_view close) {
  return Repeat(open, depth) + std::string(inner) + Repeat(close, depth);
}

}  // namespace support
