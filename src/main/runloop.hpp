#pragma once
// The second half of the program: connect, stream the reports to the console, give the exit status.

#include <memory>
#include <string_view>

#include "client/ws.hpp"
#include "protocol/request.hpp"

namespace app {

/// Connects to `endpoint` and streams the reports for `req` to the console (see Stream). When
/// connecting fails, prints the connect failure line and returns 1; no thread is started then.
int RunLoop(std::string_view endpoint, const protocol::Request& req);

/// Runs `cli` for `req` on a receiver thread and prints each report on the calling thread until
/// the stream ends; returns 0 after the receiver has ended. If the request cannot be sent, the
/// receiver prints the receive failure line and ends the process with status 1.
int Stream(std::unique_ptr<client::Client> cli, const protocol::Request& req);

}  // namespace app
