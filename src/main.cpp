// tovu-status: asks four questions, then streams the status service's reports to the console.

#include <nss.h>
#include <signal.h>
#include <sys/prctl.h>

#include "console/print.hpp"
#include "main/dialogue.hpp"
#include "main/runloop.hpp"

int main() {
  // The token is typed into this process: no core file may hold it, and no other process of the
  // user may attach to it or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // A connection the peer has dropped must show up as a failed write, never end the process by
  // a signal. A closed standard output ends the run too, but by console::Print's own exit.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // Host names are looked up in /etc/hosts and then through DNS (/etc/resolv.conf), the two
  // sources the C library holds itself. Any other source that nsswitch.conf names is a module
  // built for the machine's shared C library, which must never be loaded into this executable.
  ::__nss_configure_lookup("hosts", "files dns");

  auto req = app::Dialogue();
  if (!req) {
    console::Print("[error] " + req.error().text + "\n");
    return 1;
  }
  // OpenSSL starts with the first TLS context (tls/tls.hpp), without the machine's configuration
  // file: nothing before it starts OpenSSL, and the first prompt comes sooner for it.
  return app::RunLoop(TOVU_ENDPOINT, **req);
}
