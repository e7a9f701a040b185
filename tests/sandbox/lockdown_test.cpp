// The filter, one call at a time: a forked child locks down, makes one call and ends. A call the
// filter refuses ends the child with SIGSYS; a call it allows returns and the child exits 0. The
// table of allowed calls holds a case for every rule, so deleting a rule turns its case red.

#include "sandbox/lockdown.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {
namespace lockdown_test {

// What the child does after the lockdown; it runs with no filter in sanitizer builds, where the
// suite is skipped.
using Body = std::function<void()>;

constexpr int kNoLockdown = 3;

// Waits until the process `pid` is in the state `state` (the letter of /proc/PID/stat); false
// once it has ended.
bool WaitForState(pid_t pid, char state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < until) {
    const char now = support::ProcState(stat);
    if (now == state) return true;
    if (now == 'Z') return false;
    std::this_thread::yield();
  }
  return false;
}

// Pipes from the child up to this process and down to the child, made before each fork.
int g_up[2] = {-1, -1};
int g_down[2] = {-1, -1};

// Forks a child that locks down, then runs `body` and exits 0; `prepare` runs before the
// lockdown, `watch` in this process while the child runs. Gives the child's wait status.
int RunLockedDown(const Body& body, const Body& prepare = {},
                  const std::function<void(pid_t)>& watch = {}) {
  if (::pipe(g_up) != 0) return -1;
  if (::pipe(g_down) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (prepare) prepare();
    if (!sandbox::Lockdown()) ::_exit(kNoLockdown);
    body();
    ::_exit(0);
  }
  // The child's ends are closed here, so a child that dies ends a wait on them.
  ::close(g_up[1]);
  ::close(g_down[0]);
  if (watch && pid > 0) watch(pid);
  ::close(g_up[0]);
  ::close(g_down[1]);
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

class Lockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::InThisBuild()) GTEST_SKIP() << "no lockdown in sanitizer and fuzz builds";
  }
};

// Set before the lockdown for the cases that need something already open or mapped.
int g_fd = -1;
int g_pipe[2] = {-1, -1};
void* g_page = nullptr;
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

void MapPage() {
  g_page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

pid_t g_parent = 0;
void KnowParent() { g_parent = ::getppid(); }

void OpenPipe() {
  if (::pipe(g_pipe) != 0) ::_exit(4);
}

TEST_F(Lockdown, EachForbiddenCallEndsTheProcessWithSigsys) {
  const struct {
    const char* call;
    Body body;
    Body prepare{};
  } cases[] = {
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execve("/bin/true", argv, nullptr);
       }},
      {"unlinkat", [] { ::syscall(SYS_unlinkat, AT_FDCWD, "/nonexistent-tovu-file", 0); }},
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
      // getppid itself is not allowed: the parent is known before the lockdown.
      {"kill of another process", [] { ::kill(g_parent, 0); }, KnowParent},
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
       [] { ::mmap(nullptr, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
      {"mprotect with PROT_EXEC", [] { ::mprotect(g_page, kPage, PROT_READ | PROT_EXEC); },
       MapPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const int status = RunLockedDown(c.body, c.prepare);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << Describe(status);
  }
}

// A call made straight through syscall(2): the C library would take the vDSO for the clock, or
// a call of another name.
#define DIRECT(...) [] { ::syscall(__VA_ARGS__); }

void OnFault(int) {
  // The page is made readable, and the faulting read runs again once the handler returns.
  ::mprotect(g_page, kPage, PROT_READ | PROT_WRITE);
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
         if (::read(g_pipe[0], &c, 1) != 1) ::_exit(5);
       },
       [] {
         OpenPipe();
         if (::write(g_pipe[1], "x", 1) != 1) ::_exit(4);
       }},
      {"write",
       [] {
         if (::write(g_pipe[1], "x", 1) != 1) ::_exit(5);
       },
       OpenPipe},
      {"sendto",
       [] {
         if (::send(g_pipe[1], "x", 1, MSG_NOSIGNAL) != 1) ::_exit(5);
       },
       [] {
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) ::_exit(4);
       }},
#ifdef SYS_poll
      {"poll", DIRECT(SYS_poll, nullptr, 0, 0)},
#endif
      {"ppoll",
       [] {
         timespec zero{};
         ::syscall(SYS_ppoll, nullptr, 0, &zero, nullptr, 8);
       }},
      {"futex",
       [] {
         static int word = 0;
         ::syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
       }},
      {"clock_gettime",
       [] {
         timespec now{};
         ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
       }},
      {"gettimeofday",
       [] {
         timeval now{};
         ::syscall(SYS_gettimeofday, &now, nullptr);
       }},
      {"brk", DIRECT(SYS_brk, 0)},
      {"mmap",
       [] {
         MapPage();
         if (g_page == MAP_FAILED) ::_exit(5);
       }},
      {"mprotect",
       [] {
         if (::mprotect(g_page, kPage, PROT_READ) != 0) ::_exit(5);
       },
       MapPage},
      {"mremap",
       [] {
         if (::mremap(g_page, kPage, 2 * kPage, MREMAP_MAYMOVE) == MAP_FAILED) ::_exit(5);
       },
       MapPage},
      {"munmap",
       [] {
         if (::munmap(g_page, kPage) != 0) ::_exit(5);
       },
       MapPage},
      {"madvise",
       [] {
         if (::madvise(g_page, kPage, MADV_DONTNEED) != 0) ::_exit(5);
       },
       MapPage},
      {"getrandom",
       [] {
         char bytes[16];
         if (::syscall(SYS_getrandom, bytes, sizeof bytes, 0) != sizeof bytes) ::_exit(5);
       }},
      {"getpid", DIRECT(SYS_getpid)},
      {"getcpu",
       [] {
         unsigned cpu = 0;
         if (::syscall(SYS_getcpu, &cpu, nullptr, nullptr) != 0) ::_exit(5);
       }},
      {"sched_yield", DIRECT(SYS_sched_yield)},
      {"sched_getaffinity",
       [] {
         cpu_set_t set;
         if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(5);
       }},
      {"sched_setaffinity",
       [] {
         cpu_set_t set;
         if (::sched_getaffinity(0, sizeof set, &set) != 0 ||
             ::sched_setaffinity(0, sizeof set, &set) != 0) {
           ::_exit(5);
         }
       }},
      {"rt_sigreturn",
       [] {
         // A read of a page that cannot be read: the handler runs, and returns.
         if (*static_cast<volatile char*>(g_page) != 0) ::_exit(5);
       },
       [] {
         g_page = ::mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         ::signal(SIGSEGV, OnFault);
       }},
      {"restart_syscall",
       [] {
         // Stopped and continued in the wait, which then goes on for the time it has left.
         pollfd in{g_down[0], POLLIN, 0};
         if (::write(g_up[1], "w", 1) != 1) ::_exit(5);
         if (::poll(&in, 1, 60'000) != 1) ::_exit(6);
       },
       nullptr,
       [](pid_t child) {
         char c;
         if (::read(g_up[0], &c, 1) != 1 || !WaitForState(child, 'S')) return;
         ::kill(child, SIGSTOP);
         WaitForState(child, 'T');
         ::kill(child, SIGCONT);
         (void)!::write(g_down[1], "c", 1);
       }},
      {"rt_sigprocmask",
       [] {
         sigset_t set;
         ::sigemptyset(&set);
         if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof(long)) != 0) {
           ::_exit(5);
         }
       }},
      {"close",
       [] {
         if (::close(g_pipe[0]) != 0) ::_exit(5);
       },
       OpenPipe},
      {"exit", DIRECT(SYS_exit, 0)},
      {"exit_group", DIRECT(SYS_exit_group, 0)},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.rule);
  for (const auto& rule : sandbox::Rules()) {
    if (rule.refuse != 0) continue;
    EXPECT_TRUE(covered.contains(std::string(rule.call))) << rule.call << " has no case";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const int status = RunLockedDown(c.body, c.prepare, c.watch);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  }
}

// A refused call does not run: it fails with its error, and the process goes on.
TEST_F(Lockdown, EachRefusedCallFailsWithItsError) {
  const struct {
    const char* rule;
    Body body;
  } cases[] = {
#ifdef SYS_open
      {"open",
       [] {
         if (::syscall(SYS_open, "/etc/hostname", O_RDONLY) != -1 || errno != EACCES) ::_exit(5);
       }},
#endif
      {"openat",
       [] {
         // Not even a file that can be made: nothing is opened or created.
         if (::syscall(SYS_openat, AT_FDCWD, "/tmp", O_RDWR | O_TMPFILE, 0600) != -1 ||
             errno != EACCES) {
           ::_exit(5);
         }
       }},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.rule);
  for (const auto& rule : sandbox::Rules()) {
    if (rule.refuse == 0) continue;
#ifndef SYS_open
    if (rule.call == "open") continue;  // not on this architecture
#endif
    EXPECT_TRUE(covered.contains(std::string(rule.call))) << rule.call << " has no case";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const int status = RunLockedDown(c.body);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  }
}

// The C library's allocator opens a file of its own the first time the heap of a second thread
// shrinks: the receiver's does after a large message. Refused, it goes on without it.
TEST_F(Lockdown, ASecondThreadsHeapShrinksConfined) {
  static std::thread* worker = nullptr;
  const int status = RunLockedDown(
      [] {
        if (::write(g_pipe[1], "g", 1) != 1) ::_exit(5);
        worker->join();
      },
      [] {
        OpenPipe();
        static int ready[2];
        if (::pipe(ready) != 0) ::_exit(4);
        worker = new std::thread([] {
          // Said once the thread runs this code: what the C library does to start a thread
          // comes before, and is no call for the filter.
          if (::write(ready[1], "r", 1) != 1) ::_exit(6);
          char go;
          if (::read(g_pipe[0], &go, 1) != 1) ::_exit(6);
          // Blocks below the threshold at which each would get a mapping of its own: they come
          // from the thread's heap, whose top is then free and given back.
          std::vector<std::unique_ptr<char[]>> blocks;
          for (int i = 0; i < 256; ++i) {
            blocks.emplace_back(new char[64 * 1024]);
            blocks.back()[0] = 1;
          }
          blocks.clear();
        });
        char started;
        if (::read(ready[0], &started, 1) != 1) ::_exit(4);
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

}  // namespace lockdown_test
}  // namespace
