#pragma once
// Confinement for the rest of the run, once connected: from then on the process only reads and
// writes what it already holds (the socket, standard output), waits, uses its memory and ends.

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace sandbox {

/// A system call that the filter allows, or answers with an error.
struct Rule {
  std::string_view call;  ///< The call's name in the kernel's tables.
  /// When not negative: allowed only while this argument (the protection of a mapping) has no
  /// PROT_EXEC in it.
  int no_exec_arg = -1;
  /// When not negative: allowed only while this argument (a thread id) is 0, the calling thread.
  int self_arg = -1;
  /// When not 0: the call does not run and fails with this error number, for a call that the C
  /// library may make on its own and copes with when it fails.
  int refuse = 0;
};

/// Every call the filter allows or refuses, the same table for every architecture; a call that
/// an architecture does not have is left out of its filter. Any other call ends the process
/// (SIGSYS).
std::span<const Rule> Rules();

/// True when `call` exists on 64-bit ARM, whose filter then holds its rule.
bool OnArm64(std::string_view call);

/// False in the builds that leave the filter out (CMakeLists.txt), where Lockdown always fails.
bool InThisBuild();

/// Sets no_new_privs and installs the filter of Rules() on every thread of the process at once.
/// Fails, and the process goes on unconfined, where the kernel or an emulator has no seccomp
/// filters, and in the sanitizer builds, whose runtimes need calls the program never makes.
tovu::Result<void> Lockdown();

}  // namespace sandbox
