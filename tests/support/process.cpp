/*
 * Runs a program as a child of the test, feeds its stdin and collects what it writes to a pipe or
 * pseudo-terminal. The constructor sets up the descriptors, forks, and returns once the exec has
 * succeeded or failed; a failure is left in error_. A pump thread then moves the bytes, while the
 * caller's methods share the outcome and a few flags with it under mu_, signal it through an
 * eventfd and wait on cv_. Finish joins the pump and reaps the child, and the destructor does so
 * for a caller that did not. The functions at the end read a process's state and size from /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor until it is released.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership: the caller closes the descriptor, and the destructor finds -1 and does
  // nothing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Leaves -1 behind, so that a second call does nothing instead of closing a number that has since
// been given out again.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Our environment with the extra "NAME=value" entries put in place of any of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    // With "PATH=/x" in `extra`, an inherited "PATH=/bin" is left out. An entry without '=' counts
    // as a name as a whole.
    for (const auto& x : extra) replaced = replaced || name(x) == name(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The array argv and envp need, with its closing null. The pointers lead into `texts`, which must
// outlive them and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What the child failed at before its exec, sent back through a pipe that the exec closes.
struct ChildFailure {
  int step;
  int error;
};
// Indexed by the number the child passes to fail(): fail(5) is "chdir", fail(8) is "execve". A new
// step needs its place both here and there.
constexpr const char* kSteps[] = {"setsid", "TIOCSCTTY",        "stdin",
                                  "stdout", "stderr",           "chdir",
                                  "user",   "PR_SET_PDEATHSIG", "execve"};

// Milliseconds left until `deadline` for poll(2), never negative.
int MillisecondsUntil(Clock::time_point deadline) {
  // Rounded up: with 0.4 ms left, poll waits 1 ms rather than 0, so it does not give up before the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// True also on a hang-up or an error, since poll counts those as events. On a pidfd it means that
// the process has ended.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace

Process::Process(const Launch& launch) : exe_(launch.exe) {
  // A child that stops reading its stdin early must not kill the test process with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Strings and pointer arrays are built before the fork: the child must not allocate, because
  // another thread may have held the heap's lock when it was copied.
  std::vector<std::string> argv{launch.exe};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  auto env = launch.onlyEnv ? launch.env : MergedEnvironment(launch.env);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  const std::string dir = launch.dir.string();
  const std::string log = launch.log.string();
  const bool term_in = launch.terminal == Terminal::kInput || launch.terminal == Terminal::kAll;
  const bool term_out = launch.terminal == Terminal::kOutput || launch.terminal == Terminal::kAll;

  // Each early return below closes whatever is open by then; what has to outlast the constructor
  // is released into members near its end.
  Fd in_read, in_write, out_read, out_write, master, slave, failed_read, failed_write;
  int fds[2];
  // A terminal on stdin takes precedence: launch.input is then not fed, and keys go in through
  // Type().
  if (launch.input && !term_in) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = Errno("pipe2");
      return;
    }
    in_read.Reset(fds[0]);
    in_write.Reset(fds[1]);
  }
  // All descriptors here are close-on-exec. The copies that dup2 makes in the child are not, so
  // the program gets just its 0, 1 and 2 from them.
  if (launch.terminal != Terminal::kNone) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
      error_ = Errno("openpty");
      return;
    }
    master.Reset(m);
    slave.Reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
  }
  if (log.empty() && !term_out) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = Errno("pipe2");
      return;
    }
    out_read.Reset(fds[0]);
    out_write.Reset(fds[1]);
    // With no reader left, the child's writes to stdout fail with EPIPE or raise SIGPIPE. out_
    // becomes -1 below, and the pump reports the output as ended at once.
    if (launch.closedOutput) out_read.Close();
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = Errno("pipe2");
    return;
  }
  failed_read.Reset(fds[0]);
  failed_write.Reset(fds[1]);
  // Taken before the fork: if this process dies before the child's prctl, no death signal would
  // come, and the child notices by a getppid() that differs.
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = Errno("fork");
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to the exec.
    const auto fail = [&](int step) {
      // errno is saved before write can change it. The record is far smaller than PIPE_BUF, so the
      // parent gets it whole or not at all.
      const ChildFailure f{step, errno};
      [[maybe_unused]] auto ignored = ::write(failed_write.get(), &f, sizeof f);
      ::_exit(127);
    };
    // The signal mask and ignored signals survive an exec. Without these resets the program would
    // inherit the SIGPIPE setting made above and whatever the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (slave.get() >= 0) {
      // First a new session: only a session leader without a terminal can take one as its
      // controlling terminal.
      if (::setsid() < 0) fail(0);
      if (::ioctl(slave.get(), TIOCSCTTY, 0) != 0) fail(1);
    }
    if (term_in) {
      if (::dup2(slave.get(), STDIN_FILENO) < 0) fail(2);
    } else if (in_read.get() >= 0) {
      if (::dup2(in_read.get(), STDIN_FILENO) < 0) fail(2);
    } else {
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) fail(2);
    }
    if (!log.empty()) {
      // Both outputs share one open file, so their writes land in the order they are made, after
      // what earlier runs appended.
      const int to = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (to < 0 || ::dup2(to, STDOUT_FILENO) < 0) fail(3);
      if (::dup2(to, STDERR_FILENO) < 0) fail(4);
    } else if (::dup2(term_out ? slave.get() : out_write.get(), STDOUT_FILENO) < 0) {
      fail(3);
    }
    // Without a log, and unless stdin is a terminal, stderr stays that of the test process.
    if (term_in && log.empty() && ::dup2(slave.get(), STDERR_FILENO) < 0) fail(4);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(5);
    // The user comes last: once setuid has given up root, setgroups and setgid would be refused.
    if (launch.user && (::setgroups(0, nullptr) != 0 || ::setgid(launch.user->second) != 0 ||
                        ::setuid(launch.user->first) != 0)) {
      fail(6);
    }
    // Set after the change of user, which would clear it.
    if (launch.dieWithUs && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      fail(7);
    }
    // A test may end it by SIGQUIT or SIGABRT: no core file for that.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::execve(argp[0], argp.data(), envp.data());
    fail(8);
  }

  // The parent must drop its copies of the child's ends. Otherwise the read below would wait
  // forever after a good exec, and the output would never reach its end.
  in_read.Close();
  out_write.Close();
  slave.Close();
  failed_write.Close();
  ChildFailure f{};
  ssize_t got;
  while ((got = ::read(failed_read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  // A whole record means that a step failed: step 8 with ENOENT reads "execve /no/prog: No such
  // file or directory". End of stream, with nothing read, means that the exec took place.
  if (got == static_cast<ssize_t>(sizeof f)) {
    error_ = std::string(kSteps[f.step]) + " " + launch.exe + ": " + std::strerror(f.error);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return;
  }
  // The pidfd turns readable when the child ends, so that its end can be awaited with a timeout
  // and without reaping it.
  exited_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (exited_ < 0 || wake_ < 0) {
    error_ = Errno("pidfd_open or eventfd");
    Kill();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return;
  }

  master_ = master.Release();
  // In this mode stdout has its own pipe, and the terminal's output is kept apart as the screen.
  // When stdout is the terminal, out_ reads the master alone, as two readers would split its
  // bytes.
  if (launch.terminal == Terminal::kInput) screen_ = master_;
  out_ = term_out ? master_ : out_read.Release();
  keep_input_ = launch.keepInputOpen;
  if (launch.input && !term_in) {
    pending_ = *launch.input;
    // Non-blocking, since a pump stuck in a large write could not read the output of a child that
    // is itself stuck writing it.
    in_ = in_write.Release();
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    if (pending_.empty() && !keep_input_) CloseFd(in_);
  }
  // Started last: from here on in_, out_, screen_ and pending_ belong to the pump's thread, and
  // other methods only set flags for it.
  pump_ = std::thread([this] { Pump(); });
}

Process::~Process() {
  // Finish also joins the pump; destroying a std::thread that is still joinable would end the test
  // process.
  if (pid_ > 0 && !reaped_) {
    Kill();
    Finish(std::chrono::seconds(1));
  }
  CloseFd(master_);
  CloseFd(exited_);
  CloseFd(wake_);
}

// Reads stdout (and the screen) to their ends and feeds stdin, on its own thread.
void Process::Pump() {
  char buf[65536];
  for (;;) {
    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {wake_, POLLIN, 0};
    const int out_at = out_ >= 0 ? static_cast<int>(n) : -1;
    if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
    const int screen_at = screen_ >= 0 ? static_cast<int>(n) : -1;
    if (screen_ >= 0) p[n++] = {screen_, POLLIN, 0};
    // Watched only while there is input to send, because a pipe with room is always writable and
    // poll would spin.
    const int in_at = in_ >= 0 && !pending_.empty() ? static_cast<int>(n) : -1;
    if (in_at >= 0) p[n++] = {in_, POLLOUT, 0};
    // Waiters learn of the end here. The loop still goes on while stdin is open, as a child may
    // close its output and keep reading.
    if (out_ < 0 && screen_ < 0) {
      std::lock_guard lock(mu_);
      out_ended_ = true;
      cv_.notify_all();
      if (in_ < 0) break;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) {
      std::uint64_t count;
      // Resets the eventfd's count; left alone, it would make every later poll return at once.
      [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof count);
      std::lock_guard lock(mu_);
      // Input not yet written is dropped with it.
      if (close_input_) CloseFd(in_);
      if (stop_) break;
    }
    // Reads one output into `into`; at its end (a pseudo-terminal says EIO once its last user
    // is gone) stops watching it. The terminal itself stays open for terminal().
    const auto drain = [&](int at, int& fd, std::string& into) {
      if (at < 0 || p[at].revents == 0) return;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<std::size_t>(got));
        cv_.notify_all();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fd != master_) ::close(fd);
        fd = -1;
      }
    };
    drain(out_at, out_, outcome_.out);
    drain(screen_at, screen_, outcome_.screen);
    // in_ is tested again because a wake-up just above may have closed it after poll returned.
    if (in_at >= 0 && in_ >= 0 && p[in_at].revents != 0) {
      const ssize_t put = ::write(in_, pending_.data(), pending_.size());
      if (put > 0) {
        // A pipe may take only a part: if 65536 of 100000 bytes go in, 34464 wait for the next
        // round.
        pending_.erase(0, static_cast<std::size_t>(put));
      } else if (errno != EINTR && errno != EAGAIN) {
        pending_.clear();  // the child has closed its stdin
      }
      if (pending_.empty() && !keep_input_) CloseFd(in_);
    }
  }
  CloseFd(in_);
  if (out_ >= 0 && out_ != master_) ::close(out_);
  out_ = screen_ = -1;
  std::lock_guard lock(mu_);
  out_ended_ = true;
  pumped_ = true;
  cv_.notify_all();
}

// Call it after setting a flag under mu_. Several wake-ups may merge into one, which loses
// nothing, as the pump looks at the flags and not at the count.
void Process::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
}

void Process::Kill() {
  // After reaping, the id may already belong to another process; until then the dead child keeps
  // it reserved.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

bool Process::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t put = ::write(master_, keys.data(), keys.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    keys.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

void Process::CloseInput() {
  if (!error_.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The pump does the closing, since it may be polling or writing in_ at this moment.
    close_input_ = true;
  }
  Wake();
}

bool Process::WaitFor(std::string_view text, Clock::duration limit) {
  std::unique_lock lock(mu_);
  // The search covers all output so far, not just what is new. The end of the output stops the
  // wait early, and the text is then looked for once more.
  cv_.wait_for(lock, limit,
               [&] { return outcome_.out.find(text) != std::string::npos || out_ended_; });
  return outcome_.out.find(text) != std::string::npos;
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return outcome_.out;
}

bool Process::Exited() const { return reaped_ || (exited_ >= 0 && Readable(exited_, 0)); }

Outcome Process::Finish(Clock::duration limit) {
  if (!error_.empty()) return {.failure = error_};
  if (reaped_) {
    std::lock_guard lock(mu_);
    return outcome_;
  }
  // One deadline covers both waits: with a limit of 5 s and output that ends after 3 s, the exit
  // gets the remaining 2 s.
  const auto deadline = Clock::now() + limit;
  bool done;
  {
    std::unique_lock lock(mu_);
    done = cv_.wait_until(lock, deadline, [&] { return out_ended_; });
  }
  done = done && Readable(exited_, MillisecondsUntil(deadline));
  // A child that has exited while a process it left behind holds the output open is not counted as
  // killed.
  if (!done && !Exited()) {
    Kill();
    outcome_.killed = true;
  }
  {
    // After the end, or the kill, only writers the child left behind can hold the output open.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return out_ended_; });
    stop_ = true;
  }
  Wake();
  if (pump_.joinable()) pump_.join();
  int status = 0;
  // Does not wait long: the child has ended or has been sent SIGKILL.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  std::lock_guard lock(mu_);
  if (WIFEXITED(status)) outcome_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    outcome_.signal = WTERMSIG(status);
    // A death nobody asked for (SIGSYS from the program's own filter, SIGSEGV) is named where
    // the failed test's output shows it, beside an exit status that only reads -1.
    if (!outcome_.killed && !signalled_) {
      std::fprintf(stderr, "%s: killed by signal %d (%s)\n", exe_.c_str(), outcome_.signal,
                   ::strsignal(outcome_.signal));
    }
  }
  return outcome_;
}

Outcome Process::Stop(int signal, Clock::duration grace) {
  if (error_.empty() && !reaped_) {
    signalled_ = true;
    ::kill(pid_, signal);
    // A child that outlasts the grace shows SIGKILL as its signal, but this kill does not set
    // `killed`; only Finish running out of time does.
    if (!Readable(exited_, MillisecondsUntil(Clock::now() + grace))) Kill();
  }
  return Finish(kHang);
}

Outcome RunProcess(const Launch& launch) {
  Process process(launch);
  if (!process.error().empty()) return {.failure = process.error()};
  return process.Finish(launch.deadline);
}

char ProcState(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  // The state follows the command name, which is in parentheses and may hold any character.
  const auto close = line.rfind(')');
  // In "42 (a) b) S 1" the last ')' leads to 'S', where the first would give 'b'. A null character
  // stands for a file that is gone or unreadable.
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

bool WaitForState(const std::filesystem::path& stat, char state) {
  const auto until = Clock::now() + kHang;
  for (;;) {
    const char now = ProcState(stat);
    // Tested before the give-up cases, so that waiting for 'Z' itself works. A process that is
    // dead or gone cannot reach any other state.
    if (now == state) return true;
    if (now == 'Z' || now == '\0' || Clock::now() >= until) return false;
    // A state changes at the scheduler's pace: a short sleep, where a spin would take a core
    // from the very process it waits for on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool WaitForState(pid_t pid, char state) {
  return WaitForState(std::filesystem::path("/proc") / std::to_string(pid) / "stat", state);
}

rlim_t AddressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB: "VmSize: 2048 kB" gives 2097152 bytes. The result is 0 when the process
    // is gone or has no such line.
    if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) << 10;
  }
  return 0;
}

}  // namespace support
