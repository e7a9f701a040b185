#include "main/runloop.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "chan/channel.hpp"
#include "console/print.hpp"
#include "view/stdout.hpp"

namespace app {

int RunLoop(std::string_view endpoint, const protocol::Request& req) {
  auto cli = client::NewWebsocket(endpoint);
  if (!cli) {
    // Only the main thread exists yet, so an ordinary return is the quickest clean way out.
    console::Print("[error] unable to connect to server, error: " + cli.error().text + "\n");
    return 1;
  }
  return Stream(std::move(*cli), req);
}

int Stream(std::unique_ptr<client::Client> cli, const protocol::Request& req) {
  const auto screen = view::NewStdout();
  // No buffer: the receiver is never more than one report ahead of the screen.
  chan::Channel<protocol::Response> ch;
  // From here on the receiver owns the client; the main thread only renders.
  std::thread receiver([cli = std::move(cli), &ch, &req] {
    if (auto sent = cli->Run(chan::Sender(ch), req); !sent) {
      console::Print("[error] unable to receive data, error: " + sent.error().text + "\n");
      // The main thread is still alive (waiting in join); exit() would run static destructors
      // under its feet, so the process ends here without them.
      std::_Exit(1);
    }
  });
  while (auto report = ch.Take()) screen.Write(*report);
  receiver.join();
  return 0;
}

}  // namespace app
