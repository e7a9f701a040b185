#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace support {
namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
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

 private:
  int fd_ = -1;
};

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Our environment with the extra "NAME=value" entries put in place of any of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name(x) == name(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with the given descriptors as stdin and stdout (-1 for stdin: /dev/null).
std::string Spawn(const Launch& launch, int in, int out, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

  // The child must meet SIGPIPE as a fresh process would, whatever this process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{launch.exe};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  auto env = MergedEnvironment(launch.env);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  int rc = posix_spawn(&pid, launch.exe.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "posix_spawn " + launch.exe + ": " + std::strerror(rc);
  return {};
}

}  // namespace

Outcome RunProcess(const Launch& launch) {
  // A child that stops reading its stdin early must not kill the test process with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  Outcome result;
  Fd in_read, in_write, out_read, out_write;
  int fds[2];
  if (launch.input) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return {.failure = Errno("pipe2")};
    in_read.Reset(fds[0]);
    in_write.Reset(fds[1]);
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.failure = Errno("pipe2")};
  out_read.Reset(fds[0]);
  out_write.Reset(fds[1]);
  if (launch.closedOutput) out_read.Close();

  pid_t pid = -1;
  if (auto failure = Spawn(launch, launch.input ? in_read.get() : -1, out_write.get(), pid);
      !failure.empty()) {
    return {.failure = failure};
  }
  in_read.Close();
  out_write.Close();
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) {
    result.failure = Errno("pidfd_open");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return result;
  }

  std::string_view pending = launch.input ? std::string_view(*launch.input) : std::string_view();
  if (launch.input && pending.empty() && !launch.keepInputOpen) in_write.Close();
  const auto deadline = std::chrono::steady_clock::now() + launch.deadline;
  bool child_done = false;
  while (!child_done || out_read.get() >= 0) {
    pollfd p[3];
    nfds_t n = 0;
    int out_index = -1, in_index = -1, exit_index = -1;
    if (out_read.get() >= 0) {
      out_index = static_cast<int>(n);
      p[n++] = {out_read.get(), POLLIN, 0};
    }
    if (in_write.get() >= 0 && !pending.empty()) {
      in_index = static_cast<int>(n);
      p[n++] = {in_write.get(), POLLOUT, 0};
    }
    if (!child_done) {
      exit_index = static_cast<int>(n);
      p[n++] = {exited.get(), POLLIN, 0};
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!result.killed) ::kill(pid, SIGKILL);
      result.killed = true;
      // After the kill only the pipe's writers that the child left behind can hold us up.
      if (out_read.get() >= 0 && child_done) break;
      left = std::chrono::milliseconds(1000);
    }
    int ready = ::poll(p, n, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.failure = Errno("poll");
      ::kill(pid, SIGKILL);
      break;
    }
    if (out_index >= 0 && p[out_index].revents != 0) {
      char buf[65536];
      ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got > 0) {
        result.out.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out_read.Close();
      }
    }
    if (in_index >= 0 && p[in_index].revents != 0) {
      ssize_t put = ::write(in_write.get(), pending.data(), pending.size());
      if (put > 0) {
        pending.remove_prefix(static_cast<std::size_t>(put));
      } else if (errno != EINTR && errno != EAGAIN) {
        pending = {};  // the child closed its stdin
      }
      if (pending.empty() && !launch.keepInputOpen) in_write.Close();
    }
    if (exit_index >= 0 && p[exit_index].revents != 0) child_done = true;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace support
