#include "console/echo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {
namespace echo_test {

class ConsoleEchoOff : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // A failed tcgetattr is recorded and gives 0; ASSERT cannot be used in a function that returns a
  // value.
  tcflag_t Flags() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t.c_lflag;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ConsoleEchoOff, TurnsEchoOffOnATerminalAndRestoresItExactly) {
  tcflag_t before = Flags();
  ASSERT_NE(before & ECHO, 0u);
  {
    console::EchoOff off(slave_);
    EXPECT_TRUE(off.active());
    // ECHONL can echo a newline even with ECHO off, so both must be clear.
    EXPECT_EQ(Flags() & (ECHO | ECHONL), 0u);
    EXPECT_NE(Flags() & ISIG, 0u);  // ^C must still break off
  }
  EXPECT_EQ(Flags(), before);
}

TEST_F(ConsoleEchoOff, DoesNothingWhereThereIsNoEchoToHide) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    console::EchoOff off(fds[0]);
    EXPECT_FALSE(off.active());
  }
  ::close(fds[0]);
  ::close(fds[1]);

  // With echo already off the object must stay inactive, and its destructor must not switch echo
  // on.
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  {
    console::EchoOff off(slave_);
    EXPECT_FALSE(off.active());
  }
  EXPECT_EQ(Flags() & ECHO, 0u);
}

TEST_F(ConsoleEchoOff, PutsTheSignalDispositionsBack) {
  struct sigaction before = {};
  ::sigaction(SIGINT, nullptr, &before);
  { console::EchoOff off(slave_); }
  struct sigaction after = {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A process that is ended by a signal while echo is off leaves the terminal echoing, and still
// dies by that signal. Runs in a child so that the signal ends the child.
TEST_F(ConsoleEchoOff, RestoresEchoWhenASignalEndsTheProcess) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
      console::EchoOff off(slave_);
      // The exit code tells the parent what went wrong: 10 when echo was not turned off, 11 when
      // raise returned.
      if (!off.active()) ::_exit(10);
      ::raise(sig);
      ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_NE(Flags() & ECHO, 0u);
  }
}

TEST_F(ConsoleEchoOff, AnIgnoredSignalStaysIgnored) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    {
      // The inner scope matters: _exit runs no destructors, so echo has to be restored before it.
      console::EchoOff off(slave_);
      ::raise(SIGINT);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(Flags() & ECHO, 0u);
}

// A stop that the kernel discards, as it does in a process group that no shell controls (here a
// new session): no SIGCONT follows, so the handler itself hides the input again, drops what was
// typed before the stop and asks again. The stop in a shell's job, and `fg`, are tried end to end.
TEST_F(ConsoleEchoOff, AStopWithNoShellToContinueItHidesAgainAndAsksAgain) {
  ASSERT_EQ(::write(master_, "typed\n", 6), 6);
  char echoed[7];
  ASSERT_EQ(::read(master_, echoed, sizeof echoed), 7);  // "typed\r\n", echo being on still
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(10);
    int status = 0;
    {
      console::EchoOff off(slave_, "again: ");
      if (!off.active()) ::_exit(11);
      ::raise(SIGTSTP);
      termios t{};
      int pending = -1;
      if (::tcgetattr(slave_, &t) != 0 || (t.c_lflag & ECHO) != 0) status |= 1;
      if (::ioctl(slave_, FIONREAD, &pending) != 0 || pending != 0) status |= 2;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "echo was on after the stop";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "what was typed before the stop was left to read";
  EXPECT_LT(WEXITSTATUS(status), 10);
  EXPECT_NE(Flags() & ECHO, 0u);
  // The child has ended: what it wrote is there, or never comes.
  ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
  char shown[64] = {};
  EXPECT_GT(::read(master_, shown, sizeof shown - 1), 0);
  EXPECT_STREQ(shown, "again: ");
}

}  // namespace echo_test
}  // namespace
