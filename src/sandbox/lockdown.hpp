#pragma once
// Confinement for the rest of the run, once connected: from then on the process only reads and
// writes what it already holds (the socket, standard output), waits, tells the time, uses its
// memory and ends, on its own or by a fault.

#include "base/error.hpp"

namespace sandbox {

/// Sets no_new_privs and installs the filter on every thread of the process at once. A call
/// that an attacker needs (exec, sockets, ptrace, executable memory, signals to others, mount,
/// changes to files) ends the process; one the filter does not name fails with ENOSYS, as on a
/// kernel that lacks it. Fails, and the process goes on unconfined, where the kernel or an
/// emulator has no seccomp filters, and in the sanitizer builds, whose runtimes need calls the
/// program never makes.
tovu::Result<void> Lockdown();

}  // namespace sandbox
