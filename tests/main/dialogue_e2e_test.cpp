// The dialogue of the real program: bytes on its standard input, exact bytes on its standard
// output, and its exit status; through pipes, /dev/null and a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

using support::kPrompts;
using support::Rule;

// Complete answers hand over to the run loop, which must not reach any real address from a test.
const std::vector<std::string> kNoNetwork = {
    "HTTPS_PROXY=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9", "NO_PROXY=", "no_proxy="};

struct Case {
  const char* what;
  std::optional<std::string> input;  // none: /dev/null
  std::string out;
};

// The reading rules, the kind mapping and the validation have their tables in the tests of
// their units (input, request, dialogue); these runs show them wired to the real standard input
// and exit status, for each way input can end.
TEST(EndToEndDialogue, MissingAnswersEndWithTheRuleAndOneErrorLine) {
  const std::string token_missing = kPrompts + Rule(15) + "[error] token must be provided\n";
  const std::string name_missing = kPrompts + Rule(15) + "[error] name must be provided\n";
  const Case cases[] = {
      {"stdin empty from the start", std::nullopt, token_missing},
      {"an empty pipe", "", token_missing},
      {"four blank lines", "\n\n\n\n", token_missing},
      {"token only, then the end", "tok", name_missing},
      {"name but no token", "\n1\nns\nabc\n",
       kPrompts + Rule(18) + "[error] token must be provided\n"},
      {"blanks, tabs, CR LF and second words around the answers",
       " \ttok extra\r\n\t2 1\r\n \r\n  abc\t def\r\n",
       kPrompts + Rule(18) + "[error] namespace must be provided\n"},
      {"an invalid byte stands as U+FFFD", "tok\n\n\nab\xFF\n",
       kPrompts + Rule(20) + "[error] namespace must be provided\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = support::RunProcess({.exe = TOVU_EXE, .input = c.input, .env = kNoNetwork});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.killed);
  }
}

// All four answers on a pipe that stays open: the program must not wait for more input, and
// prints nothing but the prompts and the rule before the run loop takes over.
TEST(EndToEndDialogue, CompleteAnswersHandOverWithoutReadingOn) {
  for (std::string input : {"tok\n2\nns\nabc\n", "tok\n1\nns\nabc"}) {
    SCOPED_TRACE(input);
    auto r = support::RunProcess({.exe = TOVU_EXE,
                                  .input = input,
                                  .keepInputOpen = input.back() == '\n',
                                  .env = kNoNetwork});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out.substr(0, kPrompts.size() + 19), kPrompts + Rule(18));
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.signal, 0);
  }
}

TEST(EndToEndDialogue, AClosedOutputPipeDoesNotKillTheProgram) {
  auto r = support::RunProcess({.exe = TOVU_EXE, .closedOutput = true});
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
}

// The program on a pseudo-terminal, as a user at a console would run it; its output goes to the
// terminal too, or to a pipe.
class EndToEndDialogueTerminal : public ::testing::Test {
 protected:
  void Start(bool output_to_pipe = false) {
    int pipe_fds[2] = {-1, -1};
    if (output_to_pipe) {
      ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    }
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (output_to_pipe) ::dup2(pipe_fds[1], STDOUT_FILENO);
      ExecProgram();
    }
    if (output_to_pipe) {
      ::close(pipe_fds[1]);
      out_ = pipe_fds[0];
    } else {
      out_ = master_;
    }
  }
  // The program under a stand-in for a shell: the stand-in leads the terminal's session, keeps
  // interrupt keys (NOFLSH) from discarding typed input, ignores them itself, runs the program,
  // writes "<gone N>" with the signal that ended it (0: none), then reads one line from the
  // terminal, as a shell reads its next command, and writes it back in brackets.
  void StartUnderShell() {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      termios t;
      ::tcgetattr(STDIN_FILENO, &t);
      t.c_lflag |= NOFLSH;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGQUIT, SIG_IGN);
      pid_t program = ::fork();
      if (program == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ExecProgram();
      }
      int status = 0;
      ::waitpid(program, &status, 0);
      char gone[] = "<gone 0>";
      if (WIFSIGNALED(status)) gone[6] = static_cast<char>('0' + WTERMSIG(status) % 10);
      ::write(STDOUT_FILENO, gone, sizeof gone - 1);
      char line[256] = "[";
      ssize_t n = ::read(STDIN_FILENO, line + 1, sizeof line - 2);
      std::size_t len = 1 + static_cast<std::size_t>(n > 0 ? n : 0);
      line[len++] = ']';
      ::write(STDOUT_FILENO, line, len);
      ::_exit(0);
    }
    out_ = master_;
  }
  static void ExecProgram() {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
    ::execl(TOVU_EXE, TOVU_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0 && out_ != master_) ::close(out_);
    if (master_ >= 0) ::close(master_);
  }

  // Reads `fd` into `seen` until it ends with `tail` (true), or the writer is gone or a generous
  // deadline passes (false).
  static bool ReadUntil(int fd, std::string& seen, const std::string& tail) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen.ends_with(tail)) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;  // the end, or EIO: the program has closed the terminal
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads the program's output until `tail`; "" reads to its end.
  bool Await(const std::string& tail) {
    return ReadUntil(out_, output_, tail.empty() ? "\n[never]" : tail);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Answers the questions after the token ("1", nothing, "abc") and reads the output to its end.
  void AnswerTheRestWithoutANamespace() {
    Type("1\n");
    ASSERT_TRUE(Await("Namespace: ")) << output_;
    Type("\n");
    ASSERT_TRUE(Await("Resource Name: ")) << output_;
    Type("abc\n");
    Await("");
  }
  bool Echoes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST_F(EndToEndDialogueTerminal, TheTokenIsNotEchoedAndEchoComesBack) {
  Start();
  ASSERT_TRUE(Await("Tovu Token: ")) << output_;
  EXPECT_FALSE(Echoes());
  Type("s3cret\n");
  ASSERT_TRUE(Await("[default 1]: ")) << output_;
  EXPECT_TRUE(Echoes());
  AnswerTheRestWithoutANamespace();
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(output_,
            "Tovu Token: \r\n"
            "Please select the resource type:\r\n\t1. CDN\r\n\t2. DNS\r\n[default 1]: 1\r\n"
            "Namespace: \r\n"
            "Resource Name: abc\r\n"
            "------------------\r\n"
            "[error] namespace must be provided\r\n");
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(Echoes());
}

// Answers typed at a terminal, output to a pipe: the pipe gets exactly the dialogue's bytes, and
// the line end that stands in for the token's echo goes to the terminal.
TEST_F(EndToEndDialogueTerminal, OutputToAPipeIsUnchanged) {
  Start(/*output_to_pipe=*/true);
  ASSERT_TRUE(Await("Tovu Token: ")) << output_;
  EXPECT_FALSE(Echoes());
  Type("s3cret\n");
  ASSERT_TRUE(Await("[default 1]: ")) << output_;
  AnswerTheRestWithoutANamespace();
  EXPECT_EQ(output_, kPrompts + Rule(18) + "[error] namespace must be provided\n");
  int status = Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string screen;
  ReadUntil(master_, screen, "\n[never]");
  EXPECT_EQ(screen, "\r\n1\r\n\r\nabc\r\n");
}

// Broken off at the token prompt, by a key or by kill(1): the terminal echoes again, and the
// program has died by that signal. Keys typed before a key that breaks off have passed the
// terminal's line discipline, with echo off, by the time the signal comes; keys typed before a
// kill(1) may still be on their way and be echoed once echo is back, so none are typed then.
TEST_F(EndToEndDialogueTerminal, EchoComesBackWhenBrokenOffAtTheToken) {
  struct Way {
    const char* what;
    int signal;
    std::string keys;  // typed at the terminal; empty: the signal is sent
  };
  const Way ways[] = {{"^C", SIGINT, "half\x03"},
                      {"^\\", SIGQUIT, "half\x1c"},
                      {"SIGTERM", SIGTERM, ""},
                      {"SIGHUP", SIGHUP, ""}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    Start();
    output_.clear();
    ASSERT_TRUE(Await("Tovu Token: ")) << output_;
    EXPECT_FALSE(Echoes());
    if (way.keys.empty()) {
      ::kill(pid_, way.signal);
    } else {
      Type(way.keys);
    }
    int status = Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), way.signal);
    EXPECT_TRUE(Echoes());
    Await("");
    EXPECT_EQ(output_.substr(0, 12), "Tovu Token: ");
    EXPECT_EQ(output_.find("half"), std::string::npos) << output_;
    ::close(master_);
    master_ = out_ = -1;
  }
}

// What was typed of the token and not read when the program is broken off must not stay in the
// terminal for the shell to read, show and run as its next command.
TEST_F(EndToEndDialogueTerminal, ATokenBrokenOffIsNotLeftForTheShell) {
  for (const auto& [what, keys, gone] :
       {std::tuple{"^C", "\x03", "<gone 2>"}, std::tuple{"^\\", "\x1c", "<gone 3>"}}) {
    SCOPED_TRACE(what);
    StartUnderShell();
    output_.clear();
    ASSERT_TRUE(Await("Tovu Token: ")) << output_;
    Type(std::string("half") + keys);
    ASSERT_TRUE(Await(gone)) << output_;
    EXPECT_TRUE(Echoes());
    Type("next\n");
    ASSERT_TRUE(Await("]")) << output_;
    EXPECT_TRUE(output_.ends_with("[next\r\n]")) << output_;
    EXPECT_EQ(output_.find("half"), std::string::npos) << output_;
    int status = Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(master_);
    master_ = out_ = -1;
  }
}

}  // namespace
