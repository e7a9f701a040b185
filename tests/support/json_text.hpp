#pragma once
// JSON texts built for tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

/// `inner` wrapped in `depth` pairs of `open` and `close`.
inline std::string Nest(std::size_t depth, std::string_view open, std::string_view inner,
                        std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace support
