#include "main/runloop.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "chan/channel.hpp"
#include "console/print.hpp"
#include "sandbox/lockdown.hpp"
#include "text/escape.hpp"
#include "view/stdout.hpp"

namespace app {

int RunLoop(std::string_view endpoint, protocol::Request& req) {
  auto cli = client::NewWebsocket(endpoint);
  if (!cli) {
    // A proxy's refusal gives its own reason phrase as the error, and anyone on the clear-text
    // path to the proxy may have written it: on a terminal it is shown like a report, not obeyed.
    const std::string& text = cli.error().text;
    console::Print("[error] unable to connect to server, error: " +
                   (::isatty(STDOUT_FILENO) == 1 ? utf8::EscapeForTerminal(text) : text) + "\n");
    return 1;
  }
  const auto screen = view::NewStdout();
  // Connected: the receiver confines both threads before it sends the request or reads a byte
  // of the service's. Where the kernel or an emulator cannot, the run goes on unconfined; the
  // program has no log to say so in.
  const auto streamed = Stream(
      **cli, req, [&screen](const protocol::Response& r) { screen.Write(r); },
      [] { (void)sandbox::Lockdown(); });
  if (!streamed) {
    // Run fails only before its first put, so no report line comes before this one.
    console::Print("[error] unable to receive data, error: " + streamed.error().text + "\n");
    return 1;
  }
  return 0;
}

tovu::Result<void> Stream(client::Client& cli, protocol::Request& req, const View& view,
                          const std::function<void()>& first) {
  // No buffer: the receiver is never more than one report ahead of the screen.
  chan::Channel<protocol::Response> ch;
  tovu::Result<void> result;
  // From here until the join only the receiver uses the client; the main thread only renders.
  // Run closes the queue on every way out, so the loop below always ends and the join follows.
  std::thread receiver([&cli, &ch, &req, &result, &first] {
    if (first) first();
    result = cli.Run(chan::Sender(ch), req);
  });
  // Each report shown goes back to the receiver with the next take, to be filled again.
  std::unique_ptr<protocol::Response> shown;
  while (auto report = ch.Take(std::move(shown))) {
    view(*report);
    shown = std::move(report);
  }
  receiver.join();
  return result;
}

}  // namespace app
