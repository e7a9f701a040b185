#include "sandbox/lockdown.hpp"

#include <seccomp.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace sandbox {

namespace {

// Named, not numbered: libseccomp finds each architecture's number, and leaves out a call that
// an architecture does not have (arm64 has ppoll but no poll).
constexpr std::array kRules = {
    // The socket (TLS reads through read(2), writes through send(2)) and standard output.
    Rule{"read"},
    Rule{"write"},
    Rule{"sendto"},
    // Waiting for the socket or a full stdout, for the other thread, and the deadlines' clock
    // (the vDSO answers it without a call on most machines, not on all).
    Rule{"poll"},
    Rule{"ppoll"},
    Rule{"futex"},
    Rule{"clock_gettime"},
    Rule{"gettimeofday"},
    // Memory, never executable: no code can be made or loaded from here on. mremap takes no
    // protection; it keeps that of the mapping it moves.
    Rule{"brk"},
    Rule{.call = "mmap", .no_exec_arg = 2},
    Rule{.call = "mprotect", .no_exec_arg = 2},
    Rule{"mremap"},
    Rule{"munmap"},
    Rule{"madvise"},
    // Masking keys and TLS. OpenSSL's generator asks for the process id on every use, to see
    // whether it runs in a forked child that must not repeat the parent's bytes.
    Rule{"getrandom"},
    Rule{"getpid"},
    // The queue between the threads asks which processor it runs on; the C library answers from
    // the thread's rseq area or the vDSO, and makes the call only where it has neither (arm64
    // without rseq: qemu, older kernels). Waiting, a side passes its processor to the other
    // thread queued there, or steps to another processor it may use, changing its own set of
    // processors only.
    Rule{"getcpu"},
    Rule{"sched_yield"},
    Rule{.call = "sched_getaffinity", .self_arg = 0},
    Rule{.call = "sched_setaffinity", .self_arg = 0},
    // A call interrupted by a signal (SIGTSTP, SIGCONT, SIGWINCH) returns and starts again.
    Rule{"rt_sigreturn"},
    Rule{"restart_syscall"},
    Rule{"rt_sigprocmask"},
    // Opening a file fails, as if access were denied: nothing is opened. The C library opens one
    // on its own, /proc/sys/vm/overcommit_memory, the first time the heap of a thread other
    // than the first shrinks (the receiver's, after a large message); denied, it gives the
    // pages back with madvise instead of remapping them, as it would without overcommit.
    Rule{.call = "open", .refuse = EACCES},
    Rule{.call = "openat", .refuse = EACCES},
    // The end: the socket closed, the receiver's end, the process's.
    Rule{"close"},
    Rule{"exit"},
    Rule{"exit_group"},
};

#ifdef TOVU_LOCKDOWN
tovu::Result<void> Fail(std::string_view what, int rc) {
  return tovu::Fail("sandbox: " + std::string(what) + ": " + std::strerror(-rc));
}

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
#endif

}  // namespace

std::span<const Rule> Rules() { return kRules; }

bool InThisBuild() {
#ifdef TOVU_LOCKDOWN
  return true;
#else
  return false;
#endif
}

bool OnArm64(std::string_view call) {
  // A call the architecture lacks resolves to a negative stand-in number, or to none at all.
  return seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, std::string(call).c_str()) >= 0;
}

tovu::Result<void> Lockdown() {
#ifdef TOVU_LOCKDOWN
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return tovu::Fail("sandbox: no filter");
  // The receiver and the screen's thread both exist by now: one filter for both, in one step.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc < 0) {
    return Fail("threads", rc);
  }
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 1); rc < 0) {
    return Fail("no_new_privs", rc);
  }
  // Left to itself, a kernel that mitigates speculation attacks only in filtered processes would
  // turn those mitigations on here, and slow every load that follows a store. They guard code
  // that an attacker writes and runs inside the process (a JIT, a script); this process runs no
  // such code, so it keeps the speculation it had before the filter. A kernel that cannot be
  // asked (before 4.17) has no such mitigation to turn on.
  (void)seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_SSB, 1);
  for (const Rule& rule : kRules) {
    const int nr = seccomp_syscall_resolve_name(std::string(rule.call).c_str());
    if (nr < 0) continue;  // not on this architecture
    // The action word holds the error number in its low 16 bits, unsigned; errno values are small
    // and positive.
    const std::uint32_t action =
        rule.refuse ? SCMP_ACT_ERRNO(static_cast<std::uint32_t>(rule.refuse)) : SCMP_ACT_ALLOW;
    // At most one argument is checked: no PROT_EXEC in it, or 0 for the calling thread.
    std::optional<scmp_arg_cmp> arg;
    if (rule.no_exec_arg >= 0) {
      arg = scmp_arg_cmp{static_cast<unsigned>(rule.no_exec_arg), SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    } else if (rule.self_arg >= 0) {
      arg = scmp_arg_cmp{static_cast<unsigned>(rule.self_arg), SCMP_CMP_EQ, 0, 0};
    }
    const int rc =
        seccomp_rule_add_array(ctx.get(), action, nr, arg ? 1 : 0, arg ? &*arg : nullptr);
    if (rc < 0) return Fail(rule.call, rc);
  }
  if (int rc = seccomp_load(ctx.get()); rc < 0) return Fail("load", rc);
  return {};
#else
  return tovu::Fail("sandbox: not in this build");
#endif
}

}  // namespace sandbox
