// The filter, one call at a time: a forked child locks down, makes one call and ends. A call that
// an attacker needs ends the child with SIGSYS; an allowed call returns what it should; a refused
// or unlisted one fails with its error. Each case checks the call's result, and the filter answers
// a call that no rule names with ENOSYS, so deleting a rule turns its case red.

#include "sandbox/lockdown.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sandbox/faults.hpp"
#include "sandbox/table.hpp"
#include "support/hang.hpp"
#include "support/process.hpp"

namespace {
namespace lockdown_test {

using sandbox::detail::Rules;

// What the child does after the lockdown.
using Body = std::function<void()>;

constexpr int kNoLockdown = 3;
constexpr int kCallFailed = 5;

// Ends the child with kCallFailed unless `ok`: a call that the filter refused where it should
// have run, or that ran where it should have been refused.
void Expect(bool ok) {
  if (!ok) ::_exit(kCallFailed);
}

// Pipes from the child up to this process and down to the child, made before each fork.
int g_up[2] = {-1, -1};
int g_down[2] = {-1, -1};

// How a child ended, and what it wrote to its stdout and stderr.
struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return bytes;
}

// Forks a child that locks down, then runs `body` and exits 0; `prepare` runs before the
// lockdown, `watch` in this process while the child runs.
Ended RunLockedDown(const Body& body, const Body& prepare = {},
                    const std::function<void(pid_t)>& watch = {}) {
  int out[2];
  int err[2];
  if (::pipe(g_up) != 0 || ::pipe(g_down) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (prepare) prepare();
    if (!sandbox::Lockdown()) ::_exit(kNoLockdown);
    body();
    ::_exit(0);
  }
  // The child's ends are closed here, so a child that dies ends a wait on them.
  for (int fd : {g_up[1], g_down[0], out[1], err[1]}) ::close(fd);
  if (watch && pid > 0) watch(pid);
  ::close(g_up[0]);
  ::close(g_down[1]);
  // A child's messages are a few lines, far less than a pipe holds.
  Ended ended;
  while (pid > 0 && ::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  ended.out = Drain(out[0]);
  ended.err = Drain(err[0]);
  return ended;
}

std::string Describe(const Ended& e) {
  std::string text = "wait status " + std::to_string(e.status);
  if (WIFEXITED(e.status)) text = "exit status " + std::to_string(WEXITSTATUS(e.status));
  if (WIFSIGNALED(e.status)) text = "killed by signal " + std::to_string(WTERMSIG(e.status));
  return text + ", stderr: \"" + e.err + "\"";
}

bool Exited0(const Ended& e) { return WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0; }
bool KilledBy(const Ended& e, int signal) {
  return WIFSIGNALED(e.status) && WTERMSIG(e.status) == signal;
}

class Lockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::detail::InThisBuild()) {
      GTEST_SKIP() << "no lockdown in sanitizer and fuzz builds";
    }
  }
};

// Set before the lockdown for the cases that need something already open or mapped.
int g_fd = -1;
int g_pipe[2] = {-1, -1};
void* g_page = nullptr;
const long kPage = ::sysconf(_SC_PAGESIZE);
const auto kPageSize = static_cast<std::size_t>(kPage);

void MapPage() {
  g_page = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

pid_t g_parent = 0;
void KnowParent() { g_parent = ::getppid(); }

void OpenPipe() {
  if (::pipe(g_pipe) != 0) ::_exit(4);
}

// A second thread for the confined body: started before the lockdown, where the C library's
// start of a thread is no call for the filter, it runs `work` once the body lets it go (Go).
std::thread* g_worker = nullptr;
void StartWorker(void (*work)()) {
  OpenPipe();
  static int ready[2];
  if (::pipe(ready) != 0) ::_exit(4);
  g_worker = new std::thread([work] {
    // Said once the thread runs this code, after the C library's start of it.
    if (::write(ready[1], "r", 1) != 1) ::_exit(6);
    char go;
    if (::read(g_pipe[0], &go, 1) != 1) ::_exit(6);
    work();
  });
  char started;
  if (::read(ready[0], &started, 1) != 1) ::_exit(4);
}

// Lets the worker run its work, confined, and waits for it to end.
void Go() {
  Expect(::write(g_pipe[1], "g", 1) == 1);
  g_worker->join();
}

// The number of a call on this machine, or -1 where it has none.
int Number(const char* call) { return seccomp_syscall_resolve_name(call); }

// Every call here is one that would take an attacker further, named apart from the lockdown's
// table so that a rule missing from it shows.
TEST_F(Lockdown, EachCallAnAttackerNeedsEndsTheProcess) {
  // Made with no arguments: killed, none of them runs; missing from the table, each fails with
  // ENOSYS and the child exits 0.
  const std::string plain[] = {
      // Programs, processes and their memory.
      "execveat fork vfork clone3 process_vm_readv process_vm_writev process_madvise kcmp",
      // The network beyond the one connection.
      "socketpair bind listen accept accept4",
      // Signals to others, executable memory by another way, the terminal's input.
      "tkill rt_sigqueueinfo rt_tgsigqueueinfo pidfd_open pidfd_send_signal pidfd_getfd",
      "personality pkey_mprotect memfd_create ioctl",
      // The user's files.
      "unlink unlinkat rename renameat renameat2 mkdir mkdirat rmdir link linkat symlink",
      "symlinkat chmod fchmodat chown lchown fchownat truncate mknod mknodat",
      // Mounts, roots, namespaces and the kernel's larger surfaces.
      "mount umount2 pivot_root chroot unshare setns open_tree move_mount fsopen fsconfig",
      "fsmount fspick bpf perf_event_open userfaultfd io_uring_setup keyctl add_key",
      "request_key init_module finit_module delete_module kexec_load kexec_file_load reboot",
  };
  struct Case {
    std::string call;
    Body body;
    Body prepare{};
  };
  std::vector<Case> cases = {
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execve("/bin/true", argv, nullptr);
       }},
      {"socket", [] { ::socket(AF_INET, SOCK_STREAM, 0); }},
      {"connect",
       [] {
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(9);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ::connect(g_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
       },
       [] { g_fd = ::socket(AF_INET, SOCK_STREAM, 0); }},
      {"ptrace", [] { ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
      {"clone without CLONE_THREAD (fork)", [] { ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
      {"clone with CLONE_THREAD",
       [] {
         ::syscall(SYS_clone, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, 0,
                   0, 0, 0);
       }},
      // getppid is not allowed: the parent is known before the lockdown.
      {"kill of another process", [] { ::kill(g_parent, 0); }, KnowParent},
      {"tgkill of another process", [] { ::syscall(SYS_tgkill, g_parent, g_parent, 0); },
       KnowParent},
      {"tgkill of this process with another signal than SIGABRT",
       [] { ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGUSR1); }},
      {"sched_getaffinity of another process",
       [] {
         cpu_set_t set;
         ::sched_getaffinity(g_parent, sizeof set, &set);
       },
       KnowParent},
      {"sched_setaffinity of another process",
       [] {
         cpu_set_t set;
         if (::sched_getaffinity(0, sizeof set, &set) == 0) {
           ::sched_setaffinity(g_parent, sizeof set, &set);
         }
       },
       KnowParent},
      {"mmap with PROT_EXEC",
       [] {
         ::mmap(nullptr, kPageSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       }},
      {"mprotect with PROT_EXEC", [] { ::mprotect(g_page, kPageSize, PROT_READ | PROT_EXEC); },
       MapPage},
  };
  for (const std::string& line : plain) {
    std::istringstream names(line);
    for (std::string call; names >> call;) {
      const int nr = Number(call.c_str());
      if (nr < 0) continue;  // not on this architecture
      cases.push_back({call, [nr] { ::syscall(nr, 0, 0, 0, 0, 0, 0); }});
    }
  }
#ifdef __x86_64__
  // Through the 32-bit table, from a second thread: the whole process ends, not the thread.
  cases.push_back({"a call of the 32-bit table (int 0x80)", Go, [] {
                     StartWorker([] {
                       long rc = 20;  // getpid
                       asm volatile("int $0x80" : "+a"(rc) : : "memory");
                     });
                   }});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const Ended e = RunLockedDown(c.body, c.prepare);
    EXPECT_TRUE(KilledBy(e, SIGSYS)) << Describe(e);
  }
}

void OnFault(int) {
  // The page is made readable, and the faulting read runs again once the handler returns.
  ::mprotect(g_page, kPageSize, PROT_READ | PROT_WRITE);
}

TEST_F(Lockdown, EachAllowedCallStillWorks) {
  const struct {
    const char* rule;
    Body body;
    Body prepare{};
    std::function<void(pid_t)> watch{};
  } cases[] = {
      {"read",
       [] {
         char c;
         Expect(::read(g_pipe[0], &c, 1) == 1);
       },
       [] {
         OpenPipe();
         if (::write(g_pipe[1], "x", 1) != 1) ::_exit(4);
       }},
      {"write", [] { Expect(::write(g_pipe[1], "x", 1) == 1); }, OpenPipe},
      {"writev",
       [] {
         char a[] = "a", b[] = "b";
         const iovec parts[] = {{a, 1}, {b, 1}};
         Expect(::writev(g_pipe[1], parts, 2) == 2);
       },
       OpenPipe},
      {"sendto", [] { Expect(::send(g_pipe[1], "x", 1, MSG_NOSIGNAL) == 1); },
       [] {
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) ::_exit(4);
       }},
#ifdef SYS_poll
      {"poll", [] { Expect(::syscall(SYS_poll, nullptr, 0, 0) == 0); }},
#endif
      {"ppoll",
       [] {
         timespec zero{};
         Expect(::syscall(SYS_ppoll, nullptr, 0, &zero, nullptr, 8) == 0);
       }},
      {"futex",
       [] {
         static int word = 0;
         Expect(::syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0) == 0);
       }},
      // The clock straight through syscall(2): the C library would take the vDSO.
      {"clock_gettime",
       [] {
         timespec now{};
         Expect(::syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &now) == 0);
       }},
      {"clock_getres",
       [] {
         timespec res{};
         Expect(::syscall(SYS_clock_getres, CLOCK_MONOTONIC, &res) == 0);
       }},
      {"gettimeofday",
       [] {
         timeval now{};
         Expect(::syscall(SYS_gettimeofday, &now, nullptr) == 0);
       }},
#ifdef SYS_time
      {"time", [] { Expect(::syscall(SYS_time, nullptr) > 0); }},
#endif
      {"clock_nanosleep",
       [] {
         const timespec ns{0, 1};
         Expect(::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ns, nullptr) == 0);
       }},
      {"nanosleep",
       [] {
         const timespec ns{0, 1};
         Expect(::syscall(SYS_nanosleep, &ns, nullptr) == 0);
       }},
      {"brk", [] { Expect(::syscall(SYS_brk, 0) > 0); }},
      {"mmap",
       [] {
         MapPage();
         Expect(g_page != MAP_FAILED);
       }},
      {"mprotect", [] { Expect(::mprotect(g_page, kPageSize, PROT_READ) == 0); }, MapPage},
      {"mremap",
       [] { Expect(::mremap(g_page, kPageSize, 2 * kPageSize, MREMAP_MAYMOVE) != MAP_FAILED); },
       MapPage},
      {"munmap", [] { Expect(::munmap(g_page, kPageSize) == 0); }, MapPage},
      {"madvise", [] { Expect(::madvise(g_page, kPageSize, MADV_DONTNEED) == 0); }, MapPage},
      {"getrandom",
       [] {
         char bytes[16];
         Expect(::syscall(SYS_getrandom, bytes, sizeof bytes, 0) == sizeof bytes);
       }},
      {"getpid", [] { Expect(::syscall(SYS_getpid) > 0); }},
      {"gettid", [] { Expect(::syscall(SYS_gettid) > 0); }},
      {"getcpu",
       [] {
         unsigned cpu = 0;
         Expect(::syscall(SYS_getcpu, &cpu, nullptr, nullptr) == 0);
       }},
      {"sched_yield", [] { Expect(::syscall(SYS_sched_yield) == 0); }},
      {"sysinfo",
       [] {
         struct sysinfo info {};
         Expect(::syscall(SYS_sysinfo, &info) == 0 && info.totalram > 0);
       }},
      {"sched_getaffinity",
       [] {
         cpu_set_t set;
         Expect(::sched_getaffinity(0, sizeof set, &set) == 0);
       }},
      {"sched_setaffinity",
       [] {
         cpu_set_t set;
         Expect(::sched_getaffinity(0, sizeof set, &set) == 0 &&
                ::sched_setaffinity(0, sizeof set, &set) == 0);
       }},
      {"rt_sigreturn",
       [] {
         // A read of a page that cannot be read: the handler runs, and returns.
         Expect(*static_cast<volatile char*>(g_page) == 0);
       },
       [] {
         g_page = ::mmap(nullptr, kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         ::signal(SIGSEGV, OnFault);
       }},
      {"restart_syscall",
       [] {
         // Stopped and continued in the wait, which then goes on for the time it has left.
         pollfd in{g_down[0], POLLIN, 0};
         Expect(::write(g_up[1], "w", 1) == 1);
         Expect(::poll(&in, 1, 60'000) == 1);
       },
       nullptr,
       [](pid_t child) {
         char c;
         if (::read(g_up[0], &c, 1) != 1 || !support::WaitForState(child, 'S')) return;
         ::kill(child, SIGSTOP);
         support::WaitForState(child, 'T');
         ::kill(child, SIGCONT);
         (void)!::write(g_down[1], "c", 1);
       }},
      {"rt_sigprocmask",
       [] {
         sigset_t set;
         ::sigemptyset(&set);
         Expect(::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof(long)) == 0);
       }},
      {"rt_sigaction",
       [] {
         struct sigaction act {};
         act.sa_handler = SIG_DFL;
         Expect(::sigaction(SIGABRT, &act, nullptr) == 0);
       }},
      {"tgkill",
       [] {
         // Blocked, SIGABRT stays pending and the child goes on to exit 0.
         sigset_t abrt;
         ::sigemptyset(&abrt);
         ::sigaddset(&abrt, SIGABRT);
         ::sigprocmask(SIG_BLOCK, &abrt, nullptr);
         Expect(::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGABRT) == 0);
       }},
      {"close", [] { Expect(::close(g_pipe[0]) == 0); }, OpenPipe},
      // Each returns only when refused; _exit() then ends the child by the other call.
      {"exit",
       [] {
         ::syscall(SYS_exit, 0);
         ::_exit(kCallFailed);
       }},
      {"exit_group",
       [] {
         ::syscall(SYS_exit_group, 0);
         ::_exit(kCallFailed);
       }},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.rule);
  for (const auto& rule : Rules()) {
    if (std::holds_alternative<sandbox::detail::Refuse>(rule.action) ||
        std::holds_alternative<sandbox::detail::Kill>(rule.action) ||
        Number(std::string(rule.call).c_str()) < 0) {
      continue;
    }
    EXPECT_TRUE(covered.contains(std::string(rule.call))) << rule.call << " has no case";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Ended e = RunLockedDown(c.body, c.prepare, c.watch);
    EXPECT_TRUE(Exited0(e)) << Describe(e);
  }
}

// A refused call does not run: it fails with its error, and the process goes on. So does a call
// that no rule names, with the error of a kernel that lacks it.
TEST_F(Lockdown, EachRefusedCallFailsWithItsError) {
  const struct {
    const char* rule;
    int error;
    std::function<long()> call;
  } cases[] = {
#ifdef SYS_open
      {"open", EACCES, [] { return ::syscall(SYS_open, "/etc/hostname", O_RDONLY); }},
#endif
      // Not even a file that can be made: nothing is opened or created.
      {"openat", EACCES,
       [] { return ::syscall(SYS_openat, AT_FDCWD, "/tmp", O_RDWR | O_TMPFILE, 0600); }},
      {"openat2", EACCES,
       [] {
         struct {
           std::uint64_t flags = O_RDONLY, mode = 0, resolve = 0;
         } how;
         return ::syscall(SYS_openat2, AT_FDCWD, "/etc/hostname", &how, sizeof how);
       }},
  // A file that is there is not found: the first handshake was told the same.
#ifdef SYS_stat
      {"stat", ENOENT,
       [] {
         struct stat st;
         return ::syscall(SYS_stat, "/etc/hostname", &st);
       }},
      {"lstat", ENOENT,
       [] {
         struct stat st;
         return ::syscall(SYS_lstat, "/etc/hostname", &st);
       }},
#endif
      {"newfstatat", ENOENT,
       [] {
         struct stat st;
         return static_cast<long>(::stat("/etc/hostname", &st));
       }},
      {"statx", ENOENT,
       [] {
         struct statx st;
         return ::syscall(SYS_statx, AT_FDCWD, "/etc/hostname", 0, STATX_BASIC_STATS, &st);
       }},
      {"(no rule) uname", ENOSYS, [] { return ::syscall(SYS_uname, nullptr); }},
      {"(no rule) getppid", ENOSYS, [] { return ::syscall(SYS_getppid); }},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.rule);
  for (const auto& rule : Rules()) {
    if (!std::holds_alternative<sandbox::detail::Refuse>(rule.action) ||
        Number(std::string(rule.call).c_str()) < 0) {
      continue;
    }
    EXPECT_TRUE(covered.contains(std::string(rule.call))) << rule.call << " has no case";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Ended e = RunLockedDown([&c] {
      const long rc = c.call();
      const int error = errno;
      if (rc != -1) ::_exit(kCallFailed);
      ::_exit(error == c.error ? 0 : 10 + error);
    });
    EXPECT_TRUE(Exited0(e)) << "expected -1 with errno " << c.error << ", got " << Describe(e)
                            << " (10 + errno when the call failed otherwise)";
  }
}

// A fault ends a confined process as it would an unconfined one: SIGABRT, its message on stderr,
// nothing on stdout.
TEST_F(Lockdown, AFaultEndsWithSigabrtAndItsMessage) {
  const struct {
    const char* fault;
    Body body;
    std::string message;  // how stderr ends; abort() itself says nothing
  } cases[] = {
      {"abort()", [] { std::abort(); }, {}},
      {"a FORTIFY check", faults::OverflowABuffer,
       "*** buffer overflow detected ***: terminated\n"},
      {"a libstdc++ assertion", faults::IndexPastTheEnd,
       "Assertion '__n < this->size()' failed.\n"},
      {"a smashed stack", faults::SmashTheStack, "*** stack smashing detected ***: terminated\n"},
      {"a double free", faults::FreeTwice, "free(): double free detected in tcache 2\n"},
      {"an uncaught exception", faults::ThrowUncaught,
       "terminate called after throwing an instance of 'std::runtime_error'\n"
       "  what():  nobody catches this\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const Ended e = RunLockedDown(c.body);
    EXPECT_TRUE(KilledBy(e, SIGABRT)) << Describe(e);
    if (c.message.empty()) {
      EXPECT_EQ(e.err, "");
    } else {
      EXPECT_TRUE(e.err.ends_with(c.message)) << "stderr: \"" << e.err << "\"";
    }
    EXPECT_EQ(e.out, "");
  }
}

// The C library's allocator opens a file of its own the first time the heap of a second thread
// shrinks: the receiver's does after a large message. Refused, it goes on without it.
TEST_F(Lockdown, ASecondThreadsHeapShrinksConfined) {
  const Ended e = RunLockedDown(Go, [] {
    StartWorker([] {
      // Blocks below the threshold at which each would get a mapping of its own: they come
      // from the thread's heap, whose top is then free and given back.
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 256; ++i) {
        blocks.emplace_back(new char[64 * 1024]);
        blocks.back()[0] = 1;
      }
      blocks.clear();
    });
  });
  EXPECT_TRUE(Exited0(e)) << Describe(e);
}

}  // namespace lockdown_test
}  // namespace
