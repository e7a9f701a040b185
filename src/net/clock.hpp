#pragma once
// The clock of every deadline, on its own so that code that only states deadlines does not
// compile the event loop that runs operations under them (route/deadline.hpp).

#include <chrono>

namespace net {

/// The clock of every deadline.
using Clock = std::chrono::steady_clock;

}  // namespace net
