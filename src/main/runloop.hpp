#pragma once
// The second half of the program: connect, stream the reports to the console, give the exit status.

#include <string_view>

#include "protocol/request.hpp"

namespace app {

/// Connects to `endpoint`, prints every report the service streams for `req`, and returns the
/// exit status (0 when the stream ended; a failure prints its "[error] " line and ends the process).
int RunLoop(std::string_view endpoint, const protocol::Request& req);

}  // namespace app
