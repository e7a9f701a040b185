// tovu-no-vdso PROGRAM [ARG...]: runs PROGRAM as a kernel booted with vdso=0 would, so that the C
// library asks the kernel for the time where it would read the vDSO. The launcher becomes the
// program (same process, same id); a child of it traces the exec and removes the vDSO's address
// (AT_SYSINFO_EHDR) from the auxiliary vector on the new program's stack before its first
// instruction, then lets it go. A program whose vector holds no such entry is killed, so that a
// run that kept its vDSO cannot pass for one without.

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "tovu-no-vdso: %s\n", what);
  return 1;
}

long Peek(pid_t pid, unsigned long at, bool& ok) {
  errno = 0;
  const long word = ::ptrace(PTRACE_PEEKDATA, pid, at, nullptr);
  ok = ok && errno == 0;
  return word;
}

// At the exec's stop the stack holds argc, argv and its null, the environment and its null, then
// the auxiliary vector's pairs up to AT_NULL.
int RemoveVdso(pid_t pid) {
  user_regs_struct regs{};
  iovec io{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return Fail("no registers");
#if defined(__x86_64__)
  unsigned long at = regs.rsp;
#elif defined(__aarch64__)
  unsigned long at = regs.sp;
#else
#error "no stack pointer for this architecture"
#endif
  const unsigned long word = sizeof(long);
  bool ok = true;
  const long argc = Peek(pid, at, ok);
  at += word * (static_cast<unsigned long>(argc) + 2);
  while (ok && Peek(pid, at, ok) != 0) at += word;
  at += word;
  for (long type; ok && (type = Peek(pid, at, ok)) != AT_NULL; at += 2 * word) {
    if (type != AT_SYSINFO_EHDR) continue;
    if (::ptrace(PTRACE_POKEDATA, pid, at, AT_IGNORE) != 0) return Fail("cannot change the vector");
    return 0;
  }
  return Fail(ok ? "no vDSO in the auxiliary vector" : "cannot read the new stack");
}

// Runs in the child: once allowed, traces the program, waits for its exec, changes its vector,
// and lets it go.
int Trace(pid_t program, int allowed, int ready) {
  char c;
  if (::read(allowed, &c, 1) != 1) return Fail("not allowed to trace");
  if (::ptrace(PTRACE_SEIZE, program, nullptr, PTRACE_O_TRACEEXEC) != 0) {
    return Fail("cannot trace the program");
  }
  if (::write(ready, "r", 1) != 1) return Fail("cannot say ready");
  ::close(ready);
  for (;;) {
    int status = 0;
    if (::waitpid(program, &status, __WALL) < 0) return Fail("lost the program");
    if (!WIFSTOPPED(status)) return Fail("the program ended before its exec");
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) break;
    // Any other stop is a signal for the program: it gets it.
    ::ptrace(PTRACE_CONT, program, nullptr, WSTOPSIG(status));
  }
  const int rc = RemoveVdso(program);
  if (rc != 0) {
    ::kill(program, SIGKILL);
    return rc;
  }
  if (::ptrace(PTRACE_DETACH, program, nullptr, nullptr) != 0) {
    ::kill(program, SIGKILL);
    return Fail("cannot let the program go");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: tovu-no-vdso PROGRAM [ARG...]");
  int allowed[2];
  int ready[2];
  if (::pipe2(allowed, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return Fail("no pipe");
  const pid_t program = ::getpid();
  const pid_t tracer = ::fork();
  if (tracer < 0) return Fail("no fork");
  if (tracer == 0) {
    ::close(allowed[1]);
    ::close(ready[0]);
    ::_exit(Trace(program, allowed[0], ready[1]));
  }
  ::close(allowed[0]);
  ::close(ready[1]);
  // Where Yama lets a process trace only its descendants (ptrace_scope 1), the child may trace
  // this process once named; elsewhere the call fails and changes nothing.
  (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(tracer), 0, 0, 0);
  char c;
  if (::write(allowed[1], "a", 1) != 1 || ::read(ready[0], &c, 1) != 1) {
    return Fail("the tracer did not start");
  }
  ::execv(argv[1], argv + 1);
  return Fail("cannot run the program");
}
