// The whole program against a service that means harm: what it sends must not take over the
// user's terminal, and the token must be gone from the program's memory once it has been sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "status-service/service.hpp"
#include "support/e2e.hpp"
#include "support/ws_server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using support::Dialogue;
using support::step::Text;

constexpr std::uint16_t kPort = TOVU_E2E_PORT;

// The program as a child process: answers on a stdin pipe, stdout on a pseudo-terminal or a
// pipe, its output collected on a thread so that a test can wait for a line while it runs.
class Child {
 public:
  /// Runs `argv` (the program when empty); its stdin is closed after `input` unless `hold_input`.
  Child(std::string input, const std::vector<std::string>& env, bool terminal,
        std::vector<std::string> argv = {}, bool hold_input = false) {
    if (argv.empty()) argv = {TOVU_E2E_EXE};
    int out[2] = {-1, -1};
    if (terminal) {
      if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) {
        Fail("openpty");
        return;
      }
      // No output processing: what the program writes is what the test reads, byte for byte.
      termios t;
      ::tcgetattr(out[1], &t);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ::tcsetattr(out[1], TCSANOW, &t);
    } else if (::pipe(out) != 0) {
      Fail("pipe");
      return;
    }
    int in[2];
    if (::pipe(in) != 0) {
      Fail("pipe");
      return;
    }
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);

    // getenv takes the first entry of a name, so the test's own go first.
    std::vector<std::string> texts = env;
    for (char** e = environ; *e != nullptr; ++e) texts.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      {
        Fail("posix_spawn");
        return;
      }
    }
    // A few short lines: the pipe holds them all, so one blocking write does.
    const auto put = ::write(in[1], input.data(), input.size());
    if (hold_input) {
      input_ = in[1];
    } else {
      ::close(in[1]);
    }
    if (put != static_cast<ssize_t>(input.size())) Fail("write");
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (got <= 0) break;  // a pseudo-terminal says EIO once its last writer is gone
        out_.append(buf, static_cast<std::size_t>(got));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (pid_ > 0) Finish(0s);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  /// Waits until the output holds `text`.
  bool WaitFor(std::string_view text, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
  }

  struct End {
    std::string out;
    int exitCode = -1;
    bool killed = false;
  };
  /// Waits for the end of the output and of the process; kills it after `limit`.
  End Finish(std::chrono::steady_clock::duration limit) {
    End end;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return closed_; })) {
        ::kill(pid_, SIGKILL);
        end.killed = true;
      }
    }
    if (reader_.joinable()) reader_.join();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    end.out = out_;
    return end;
  }

 private:
  void Fail(const char* what) { error_ = std::string(what) + ": " + std::strerror(errno); }

  pid_t pid_ = -1;
  int input_ = -1;
  std::string error_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
};

class EndToEndHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.ok());
    ASSERT_EQ(pki_.error(), "");
  }

  support::ServerOptions OnOurPort() const {
    support::ServerOptions options;
    options.port = kPort;
    return options;
  }

  // Every test here needs the one port the program is built for.
  support::PortLock lock_{kPort};
  support::TestPki pki_;
};

std::string Report(std::string server, std::int64_t code, bool reconciled, std::string message) {
  return statussvc::MarshalResponse({.Message = std::move(message),
                                     .Server = std::move(server),
                                     .Code = code,
                                     .Reconciled = reconciled});
}

TEST_F(EndToEndHostile, ATerminalShowsWhatTheServiceSentAndAPipeGetsItByteForByte) {
  struct Case {
    const char* what;
    std::string report;
    std::string piped;  // what the view has always printed
    std::string shown;  // what stands on a terminal
  };
  const Case cases[] = {
      {"window title and bell", Report("\x1b]0;owned\x07x.y", 200, true, ""),
       "    \x1b]0;owned\x07x: OK\n", "\\u001b]0;owned\\u0007x: OK\n"},
      {"clear the screen", Report("", 500, false, "\x1b[2J\x1b[Hboom"),
       "[error] 500: \x1b[2J\x1b[Hboom\n", "[error] 500: \\u001b[2J\\u001b[Hboom\n"},
      {"carriage return overwrites", Report("bad\redge", 500, true, ""),
       "       bad\redge: Error\n", "  bad\\u000dedge: Error\n"},
      {"backspaces", Report("x\b\b\b", 200, false, ""), "           x\b\b\b: Stale\n",
       "x\\u0008\\u0008\\u0008: Stale\n"},
      {"a forged second line", Report("", 404, false, "gone\n      edge-fra1: OK"),
       "[error] 404: gone\n      edge-fra1: OK\n", "[error] 404: gone\\u000a      edge-fra1: OK\n"},
      {"right-to-left override", Report("\u202eKO :a", 200, true, ""), "         \u202eKO :a: OK\n",
       "    \\u202eKO :a: OK\n"},
      {"C1 control, isolate, tab and DEL", Report("", 1, false, "\u0085\u2067\t\x7f"),
       "[error] 1: \u0085\u2067\t\x7f\n", "[error] 1: \\u0085\\u2067\\u0009\\u007f\n"},
      {"a backslash cannot forge an escape", Report("a\\u001b", 200, true, ""),
       "        a\\u001b: OK\n", "       a\\\\u001b: OK\n"},
  };
  std::vector<support::Step> script = {support::step::Read()};
  std::string piped = Dialogue("name");
  std::string shown = Dialogue("name");
  for (const auto& c : cases) {
    script.push_back(Text(c.report));
    piped += c.piped;
    shown += c.shown;
  }
  script.push_back(support::step::Close(1000, ""));

  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "through a pipe");
    support::WsServer server(pki_.paths(), script, OnOurPort());
    ASSERT_EQ(server.error(), "");
    Child child("tok\n1\nns\nname\n", support::TrustingEnv(pki_.paths()), terminal);
    ASSERT_EQ(child.error(), "");
    const auto end = child.Finish(60s);
    EXPECT_FALSE(end.killed);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.out, terminal ? shown : piped);
    server.Wait();
  }
}

// Every readable region of process `pid`, searched for `needle`; counts the bytes read.
struct Scan {
  std::size_t bytes = 0;
  std::string error;
};

Scan ScanMemory(pid_t pid, const std::vector<std::string>& needles,
                std::vector<std::size_t>& hits) {
  Scan scan;
  hits.assign(needles.size(), 0);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    scan.error = std::string("cannot open the memory of the program: ") + std::strerror(errno);
    if (mem >= 0) ::close(mem);
    return scan;
  }
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  std::string line;
  std::string buf;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    const auto dash = range.find('-');
    std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Sanitizers reserve shadow memory by the terabyte; nothing of ours lives in such a region.
    if (end - begin > (std::uint64_t{1} << 32)) continue;
    std::string carry;
    while (begin < end) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, 1 << 20));
      buf.resize(want);
      const ssize_t got = ::pread(mem, buf.data(), want, static_cast<off_t>(begin));
      if (got <= 0) break;  // [vvar] and the like cannot be read
      scan.bytes += static_cast<std::size_t>(got);
      const std::string window = carry + buf.substr(0, static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        for (auto at = window.find(needles[i]); at != std::string::npos;
             at = window.find(needles[i], at + 1)) {
          if (at + needles[i].size() > carry.size()) ++hits[i];
        }
      }
      carry = window.substr(window.size() - std::min(window.size(), longest - 1));
      begin += static_cast<std::uint64_t>(got);
    }
  }
  ::close(mem);
  return scan;
}

TEST_F(EndToEndHostile, OnceSentTheTokenIsNowhereInTheProgramsMemory) {
  const std::string token = "tovu-memscan-token-5f1c9a0e7d3b28c4e6a1f09b3d7c5e2a8f4b6d1c0e9a7b3f";
  // Not a secret: it stays in the request, so finding it shows that the scan sees the heap.
  const std::string ns = "tovu-memscan-namespace-9e2b7c41d0a6f3e85b";
  Scan scan;
  std::vector<std::size_t> hits;
  bool seen_first = false;
  Child* running = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  support::WsServer server(
      pki_.paths(),
      {support::step::Read(), Text(Report("first.x", 200, true, "")), support::step::Call([&] {
         // The first report is on the screen: the program has sent the request long since and
         // now waits for the next report.
         std::unique_lock lock(mu);
         cv.wait_for(lock, 10s, [&] { return running != nullptr; });
         if (running == nullptr) return;
         seen_first = running->WaitFor("first: OK\n", 10s);
         scan = ScanMemory(running->pid(), {token, ns}, hits);
       }),
       Text(Report("second.x", 200, false, "")), support::step::Close(1000, "")},
      OnOurPort());
  ASSERT_EQ(server.error(), "");
  Child child(token + "\n1\n" + ns + "\nname\n", support::TrustingEnv(pki_.paths()), false);
  ASSERT_EQ(child.error(), "");
  {
    std::lock_guard lock(mu);
    running = &child;
    cv.notify_all();
  }
  auto records = server.Wait();
  const auto end = child.Finish(60s);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.out, Dialogue("name") + "          first: OK\n         second: Stale\n");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].messages.size(), 1u);
  EXPECT_NE(records[0].messages[0].find(token), std::string::npos);  // it was sent

  ASSERT_TRUE(seen_first);
  ASSERT_EQ(scan.error, "");
  EXPECT_GT(scan.bytes, std::size_t{1} << 20);
  EXPECT_GE(hits[1], 1u) << "the scan did not find the namespace, so it proves nothing";
  EXPECT_EQ(hits[0], 0u) << "copies of the token left in memory";
}

// Whether a process of user `uid` may open the memory of process `pid`: the check is made in a
// child that has become that user.
bool MemoryOpenableAs(uid_t uid, pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const pid_t checker = ::fork();
  if (checker == 0) {  // only async-signal-safe calls from here on
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(checker, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become user " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process of the same user can neither attach to the program nor read its memory; the
// same user's ordinary process (here `cat`) is open to it, so the check itself can tell.
TEST(EndToEndNonDumpable, NoOtherProcessOfTheUserCanReadTheProgramsMemory) {
  constexpr uid_t kNobody = 65534;
  for (const bool program : {false, true}) {
    SCOPED_TRACE(program ? "the program" : "a shell");
    // Each says something once it runs as that user, then waits on a stdin that stays open; the
    // program at its first question.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"};
    if (program) {
      argv.push_back(TOVU_E2E_EXE);
    } else {
      argv.insert(argv.end(), {"/bin/sh", "-c", "echo ready; exec cat"});
    }
    Child child("", {}, false, argv, true);
    ASSERT_EQ(child.error(), "");
    ASSERT_TRUE(child.WaitFor(program ? "Tovu Token: " : "ready", 10s));
    EXPECT_EQ(MemoryOpenableAs(kNobody, child.pid()), !program);
    child.Finish(10s);
  }
}

}  // namespace
