// tovu-status: asks four questions, then streams the status service's reports to the console.

#include <signal.h>

#include "console/print.hpp"
#include "main/dialogue.hpp"
#include "main/runloop.hpp"

int main() {
  // A closed pipe on stdout, or a connection the peer has dropped, must show up as a failed
  // write, never end the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  auto req = app::Dialogue();
  if (!req) {
    console::Print("[error] " + req.error().text + "\n");
    return 1;
  }
  return app::RunLoop(TOVU_ENDPOINT, **req);
}
