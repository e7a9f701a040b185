#pragma once
// The one budget for waits that only a hang can exceed: a peer that never answers, a child that
// never prints, a thread that never signals. Generous on purpose: a test that waits this long has
// failed, and a slow machine under sanitizers and load must never come near it. A budget that a
// test proves (the program's own limits) is stated where it is proved, never this one.

#include <chrono>

namespace support {

inline constexpr std::chrono::seconds kHang{90};

}  // namespace support
