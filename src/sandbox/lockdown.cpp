#include "sandbox/lockdown.hpp"

#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/table.hpp"

namespace sandbox::detail {

namespace {

// The table comes from every call that the linked program holds (the number before each
// syscall instruction in `objdump -d` of the executable, and the calls made through syscall(3)),
// each sorted by what the C library and OpenSSL reach with it once the handshake is over.
//
// Named, not numbered: libseccomp finds each architecture's number, and leaves out a call that
// an architecture does not have (arm64 has ppoll but no poll, no time, no stat).
//
// A call that no rule names fails with ENOSYS rather than ending the process. The C library and
// OpenSSL make calls of their own on paths that no test reaches (a fallback where the vDSO is
// missing, a newer call tried before an older one, a look-up on a rare path), and each of them
// copes with ENOSYS, which is what a kernel that lacks the call says: a sound run goes on. An
// attacker gains nothing from ENOSYS, since the call does not run either way; the calls that
// would take the attacker further end the process at once, from the kill list at the end.
//
// Those end it from the kernel (SECCOMP_RET_KILL_PROCESS), not through a SIGSYS handler that
// names the call (SECCOMP_RET_TRAP): a handler runs in the process, where an attacker can replace
// it and go on probing, while the kernel's end cannot be caught. A sound run makes none of these
// calls, so there is little to diagnose; the kernel records each kill with the call's number
// (the audit log, or the kernel log), and a call still missing from the allowed list fails with
// ENOSYS in the error text of whatever made it, rather than ending the run.
constexpr std::array kRules = {
    // The socket (TLS reads through read(2), renegotiation and session tickets included; writes
    // through send(2)) and standard output. writev: the C library's fatal messages (a corrupted
    // heap, a failed FORTIFY check, a smashed stack) go to stderr in one writev.
    Rule{"read", Allow{}},
    Rule{"write", Allow{}},
    Rule{"writev", Allow{}},
    Rule{"sendto", Allow{}},
    // Waiting for the socket or a full stdout, for the other thread.
    Rule{"poll", Allow{}},
    Rule{"ppoll", Allow{}},
    Rule{"futex", Allow{}},
    // The clock in all its forms: the deadlines, OpenSSL's reseed interval (time() in every
    // generate), session and certificate times, the generator's nonces (CLOCK_BOOTTIME and
    // others). The vDSO answers most of these without a call, but not where the kernel maps
    // none (vdso=0, some emulators and hardened kernels): then the C library makes the call.
    // Sleeping (OpenSSL's retries) is waiting on the clock.
    Rule{"clock_gettime", Allow{}},
    Rule{"clock_getres", Allow{}},
    Rule{"gettimeofday", Allow{}},
    Rule{"time", Allow{}},
    Rule{"clock_nanosleep", Allow{}},
    Rule{"nanosleep", Allow{}},
    // Memory, never executable: no code can be made or loaded from here on. mremap takes no
    // protection; it keeps that of the mapping it moves. madvise: free() gives pages back, and
    // an ending thread its stack.
    Rule{"brk", Allow{}},
    Rule{"mmap", AllowWithoutExec{2}},
    Rule{"mprotect", AllowWithoutExec{2}},
    Rule{"mremap", Allow{}},
    Rule{"munmap", Allow{}},
    Rule{"madvise", Allow{}},
    // Masking keys and TLS, and the generator's reseeding. OpenSSL's generator asks for the
    // process id on every use, to see whether it runs in a forked child that must not repeat
    // the parent's bytes.
    Rule{"getrandom", Allow{}},
    Rule{"getpid", Allow{}},
    // The C library's qsort asks once how much memory the machine has before it sorts a large
    // array; OpenSSL sorts its certificate store when it looks a certificate up in a chain.
    Rule{"sysinfo", Allow{}},
    // The queue between the threads asks which processor it runs on; the C library answers from
    // the thread's rseq area or the vDSO, and makes the call only where it has neither (arm64
    // without rseq: qemu, older kernels). Waiting, a side passes its processor to the other
    // thread queued there, or steps to another processor it may use, changing its own set of
    // processors only. The allocator counts the processors it may use the same way.
    Rule{"getcpu", Allow{}},
    Rule{"sched_yield", Allow{}},
    Rule{"sched_getaffinity", AllowOnSelf{0}},
    Rule{"sched_setaffinity", AllowOnSelf{0}},
    // A call interrupted by a signal (SIGTSTP, SIGCONT, SIGWINCH) returns and starts again.
    // Signal masks: abort() unblocks SIGABRT, and an ending thread blocks every signal.
    Rule{"rt_sigreturn", Allow{}},
    Rule{"restart_syscall", Allow{}},
    Rule{"rt_sigprocmask", Allow{}},
    // A fault ends as it would unconfined: abort() sends SIGABRT to its own thread (gettid,
    // then tgkill), and sets SIGABRT's default action again should a handler return.
    Rule{"gettid", Allow{}},
    Rule{"tgkill", AllowAbortOfSelf{}},
    Rule{"rt_sigaction", Allow{}},
    // Looking at a file finds nothing, opening one is denied: nothing is opened or learnt.
    // OpenSSL looks a certificate up in the hashed directories with stat() each time it
    // verifies a chain (a TLS 1.2 renegotiation without resumption), and the first handshake
    // was told ENOENT for the same names. The C library opens /proc/sys/vm/overcommit_memory
    // the first time the heap of a thread other than the first shrinks (the receiver's, after a
    // large message); denied, it gives the pages back with madvise instead of remapping them.
    Rule{"stat", Refuse{ENOENT}},
    Rule{"lstat", Refuse{ENOENT}},
    Rule{"newfstatat", Refuse{ENOENT}},
    Rule{"statx", Refuse{ENOENT}},
    Rule{"open", Refuse{EACCES}},
    Rule{"openat", Refuse{EACCES}},
    Rule{"openat2", Refuse{EACCES}},
    // The end: the socket closed, the receiver's end, the process's.
    Rule{"close", Allow{}},
    Rule{"exit", Allow{}},
    Rule{"exit_group", Allow{}},

    // The kill list: what would take an attacker who runs code here any further. The program
    // makes none of these once connected.
    // New programs and processes, and other processes' memory.
    Rule{"execve", Kill{}},
    Rule{"execveat", Kill{}},
    Rule{"fork", Kill{}},
    Rule{"vfork", Kill{}},
    Rule{"clone", Kill{}},
    Rule{"clone3", Kill{}},
    Rule{"ptrace", Kill{}},
    Rule{"process_vm_readv", Kill{}},
    Rule{"process_vm_writev", Kill{}},
    Rule{"process_madvise", Kill{}},
    Rule{"kcmp", Kill{}},
    // The network beyond the one connection.
    Rule{"socket", Kill{}},
    Rule{"socketpair", Kill{}},
    Rule{"connect", Kill{}},
    Rule{"bind", Kill{}},
    Rule{"listen", Kill{}},
    Rule{"accept", Kill{}},
    Rule{"accept4", Kill{}},
    // Signals to other processes (tgkill is above).
    Rule{"kill", Kill{}},
    Rule{"tkill", Kill{}},
    Rule{"rt_sigqueueinfo", Kill{}},
    Rule{"rt_tgsigqueueinfo", Kill{}},
    Rule{"pidfd_open", Kill{}},
    Rule{"pidfd_send_signal", Kill{}},
    Rule{"pidfd_getfd", Kill{}},
    // Code: executable memory by another way (a persona whose reads imply exec, protection
    // keys, a file of memory to map).
    Rule{"personality", Kill{}},
    Rule{"pkey_mprotect", Kill{}},
    Rule{"memfd_create", Kill{}},
    // The terminal: TIOCSTI and TIOCLINUX would type commands into the user's shell. The
    // terminal is asked about before the lockdown.
    Rule{"ioctl", Kill{}},
    // The user's files, by name.
    Rule{"unlink", Kill{}},
    Rule{"unlinkat", Kill{}},
    Rule{"rename", Kill{}},
    Rule{"renameat", Kill{}},
    Rule{"renameat2", Kill{}},
    Rule{"mkdir", Kill{}},
    Rule{"mkdirat", Kill{}},
    Rule{"rmdir", Kill{}},
    Rule{"link", Kill{}},
    Rule{"linkat", Kill{}},
    Rule{"symlink", Kill{}},
    Rule{"symlinkat", Kill{}},
    Rule{"chmod", Kill{}},
    Rule{"fchmodat", Kill{}},
    Rule{"chown", Kill{}},
    Rule{"lchown", Kill{}},
    Rule{"fchownat", Kill{}},
    Rule{"truncate", Kill{}},
    Rule{"mknod", Kill{}},
    Rule{"mknodat", Kill{}},
    // The system's view: mounts, roots and namespaces.
    Rule{"mount", Kill{}},
    Rule{"umount2", Kill{}},
    Rule{"pivot_root", Kill{}},
    Rule{"chroot", Kill{}},
    Rule{"unshare", Kill{}},
    Rule{"setns", Kill{}},
    Rule{"open_tree", Kill{}},
    Rule{"move_mount", Kill{}},
    Rule{"fsopen", Kill{}},
    Rule{"fsconfig", Kill{}},
    Rule{"fsmount", Kill{}},
    Rule{"fspick", Kill{}},
    // The kernel's larger surfaces, where its own bugs are found.
    Rule{"bpf", Kill{}},
    Rule{"perf_event_open", Kill{}},
    Rule{"userfaultfd", Kill{}},
    Rule{"io_uring_setup", Kill{}},
    Rule{"keyctl", Kill{}},
    Rule{"add_key", Kill{}},
    Rule{"request_key", Kill{}},
    Rule{"init_module", Kill{}},
    Rule{"finit_module", Kill{}},
    Rule{"delete_module", Kill{}},
    Rule{"kexec_load", Kill{}},
    Rule{"kexec_file_load", Kill{}},
    Rule{"reboot", Kill{}},
};

// A call with two rules would say two things, and the filter keep one of them.
constexpr bool EachCallOnce() {
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    for (std::size_t j = i + 1; j < kRules.size(); ++j) {
      if (kRules[i].call == kRules[j].call) return false;
    }
  }
  return true;
}
static_assert(EachCallOnce(), "a call has two rules");

#ifdef TOVU_LOCKDOWN
tovu::Result<void> Fail(std::string_view what, int rc) {
  return tovu::Fail("sandbox: " + std::string(what) + ": " + std::strerror(-rc));
}

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

// A rule's kernel actions: each with the argument checks that choose it, all of which must hold.
struct Entry {
  std::uint32_t action;
  std::vector<scmp_arg_cmp> args;
};

scmp_arg_cmp Is(unsigned arg, std::uint64_t value) { return {arg, SCMP_CMP_EQ, value, 0}; }
scmp_arg_cmp IsNot(unsigned arg, std::uint64_t value) { return {arg, SCMP_CMP_NE, value, 0}; }

struct Entries {
  std::uint64_t pid;
  std::vector<Entry> operator()(Allow) const { return {{SCMP_ACT_ALLOW, {}}}; }
  std::vector<Entry> operator()(AllowWithoutExec a) const {
    return {{SCMP_ACT_ALLOW, {{a.arg, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0}}},
            {SCMP_ACT_KILL_PROCESS, {{a.arg, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC}}}};
  }
  std::vector<Entry> operator()(AllowOnSelf a) const {
    return {{SCMP_ACT_ALLOW, {Is(a.arg, 0)}}, {SCMP_ACT_KILL_PROCESS, {IsNot(a.arg, 0)}}};
  }
  std::vector<Entry> operator()(AllowAbortOfSelf) const {
    // tgkill(tgid, tid, signal): the filter is built in the process it confines, so it knows
    // the process id. Another thread of this process may be sent SIGABRT too: that ends the
    // process as well.
    return {{SCMP_ACT_ALLOW, {Is(0, pid), Is(2, SIGABRT)}},
            {SCMP_ACT_KILL_PROCESS, {IsNot(0, pid)}},
            {SCMP_ACT_KILL_PROCESS, {IsNot(2, SIGABRT)}}};
  }
  std::vector<Entry> operator()(Refuse r) const {
    return {{SCMP_ACT_ERRNO(static_cast<std::uint16_t>(r.error)), {}}};
  }
  std::vector<Entry> operator()(Kill) const { return {{SCMP_ACT_KILL_PROCESS, {}}}; }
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

tovu::Result<void> Lockdown([[maybe_unused]] Order order) {
#ifdef TOVU_LOCKDOWN
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_ERRNO(kUnlisted)));
  if (!ctx) return tovu::Fail("sandbox: no filter");
  // The receiver and the screen's thread both exist by now: one filter for both, in one step.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc < 0) {
    return Fail("threads", rc);
  }
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 1); rc < 0) {
    return Fail("no_new_privs", rc);
  }
  // A call of another architecture's table (int 0x80 on x86_64) would pass by every rule: it ends
  // the whole process, not only its thread, as libseccomp would have it.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc < 0) {
    return Fail("other architectures", rc);
  }
  // A kernel told to mitigate speculation in every filtered process (spec_store_bypass_disable
  // or spectre_v2_user set to "seccomp", the default of both before 5.16) does so here, unless
  // the filter opts out (SCMP_FLTATR_CTL_SSB). The opt-out drops two things at once: store
  // bypass disabling, which guards against code that an attacker runs inside the process (a
  // JIT, a script: none here) and slows loads that follow stores; and indirect branch
  // protection (STIBP, IBPB), which guards this process's secrets, the token and the TLS keys,
  // from other processes on the machine. The second is worth the first's cost to a program
  // that spends its time waiting, and the administrator who chose "seccomp" asked for both:
  // the filter does not opt out. Kernels from 5.16 on mitigate only processes that ask (prctl),
  // and this filter changes nothing there.
  if (order == Order::kTree) {
    if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); rc < 0) {
      return Fail("tree", rc);
    }
  }
  const Entries entries{static_cast<std::uint64_t>(::getpid())};
  for (const Rule& rule : kRules) {
    const int nr = seccomp_syscall_resolve_name(std::string(rule.call).c_str());
    if (nr < 0) continue;  // not on this architecture
    for (const Entry& e : std::visit(entries, rule.action)) {
      const int rc = seccomp_rule_add_array(ctx.get(), e.action, nr,
                                            static_cast<unsigned>(e.args.size()), e.args.data());
      if (rc < 0) return Fail(rule.call, rc);
    }
  }
  if (int rc = seccomp_load(ctx.get()); rc < 0) return Fail("load", rc);
  return {};
#else
  return tovu::Fail("sandbox: not in this build");
#endif
}

}  // namespace sandbox::detail

namespace sandbox {

// As a tree the filter reaches a call's rule in a few comparisons wherever it stands in the
// table: a few nanoseconds less for each call whose arguments it checks, and on kernels before
// 5.11, which have no cache of the calls a filter always allows, for every call
// (bench/RESULTS.md).
tovu::Result<void> Lockdown() { return detail::Lockdown(detail::Order::kTree); }

}  // namespace sandbox
