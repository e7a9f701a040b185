#pragma once
// Deadlines the Asio way: run the context for the time that is left; on expiry cancel the
// operations (by closing their socket) and drain the context so every handler has run.

#include <boost/asio/io_context.hpp>
#include <functional>

#include "net/clock.hpp"

namespace route {

/// Runs `ctx` until it has no more work or `deadline` passes. On expiry calls `cancel` (which
/// closes the socket the operations run on) and runs the context dry. True when done in time.
inline bool RunUntil(boost::asio::io_context& ctx, net::Clock::time_point deadline,
                     const std::function<void()>& cancel) {
  ctx.restart();
  ctx.run_until(deadline);
  if (ctx.stopped()) return true;
  cancel();
  ctx.restart();
  ctx.run();
  return false;
}

}  // namespace route
