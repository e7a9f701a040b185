// tovu-status: asks four questions, then streams the status service's reports to the console.

#include <signal.h>
#include <sys/prctl.h>

#include "console/print.hpp"
#include "main/dialogue.hpp"
#include "main/runloop.hpp"
#include "net/tls.hpp"

int main() {
  // The token is typed into this process: no core file may hold it, and no other process of the
  // user may attach to it or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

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
  // The TLS policy is the program's own: before connecting makes OpenSSL do any work, it is told
  // never to read the machine's configuration. Not earlier: the questions need none of it, and
  // their prompts come sooner without. Should it fail, connecting fails and says so.
  (void)net::InitTls();
  return app::RunLoop(TOVU_ENDPOINT, **req);
}
