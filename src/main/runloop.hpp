#pragma once
// The second half of the program: connect, stream the reports to the console, give the exit status.

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "client/ws.hpp"
#include "protocol/request.hpp"

namespace app {

/// Connects to `endpoint` and streams the reports for `req` to the console view (see Stream).
/// Prints the connect or receive failure line and returns 1 when connecting or sending fails;
/// returns 0 once the stream has ended otherwise.
int RunLoop(std::string_view endpoint, protocol::Request& req);

/// Shows one report; called on the thread that runs Stream, one report at a time, in order.
using View = std::function<void(const protocol::Response&)>;

/// Runs `cli` for `req` on a receiver thread and hands each report to `view` on the calling
/// thread until the stream ends; once the receiver has ended, gives what its Run returned. Run
/// wipes the token of `req` once it has been sent. `first`, when set, runs on the receiver thread
/// before Run.
tovu::Result<void> Stream(client::Client& cli, protocol::Request& req, const View& view,
                          const std::function<void()>& first = {});

}  // namespace app
