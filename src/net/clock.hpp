#pragma once
// The one clock of every deadline in the program.

#include <chrono>

namespace net {

/// The clock of every deadline.
using Clock = std::chrono::steady_clock;

}  // namespace net
