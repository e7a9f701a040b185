/*
 * Runs small system programs as children and checks what comes back: the bytes on stdout, the exit
 * status or the signal, and whether the time limit did the killing. Tests that only need the
 * result make one blocking call; those that must act while the child lives keep a Process, wait
 * for its first output, then type or close its input before Finish.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {
namespace process_test {

using support::Launch;
using support::RunProcess;

TEST(Process, PassesStdinCollectsStdoutAndExitStatus) {
  auto r = RunProcess({.exe = "/bin/sh",
                       .args = {"-c", "cat; printf '%s' \"$EXTRA\"; exit 3"},
                       .input = std::string("a\0b\n", 4),
                       .env = {"EXTRA=x y"}});
  EXPECT_EQ(r.failure, "");
  // The explicit size keeps the NUL byte: 4 bytes go in through cat, printf adds 3, so 7 come out.
  EXPECT_EQ(r.out, std::string("a\0b\nx y", 7));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.killed);
}

TEST(Process, NoInputMeansDevNullAndLargeOutputIsWhole) {
  auto r = RunProcess({.exe = "/bin/sh", .args = {"-c", "wc -c; head -c 300000 /dev/zero"}});
  EXPECT_EQ(r.out.substr(0, 2), "0\n");
  // wc prints "0" and a line feed, 2 bytes. The 300000 zeros exceed a pipe's usual 64 KiB, so head
  // can end only if its output is drained while it runs.
  EXPECT_EQ(r.out.size(), 2u + 300000u);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, ChildStartsWithDefaultSigpipe) {
  // yes(1) ends by SIGPIPE once nobody reads its output.
  auto r = RunProcess({.exe = "/usr/bin/yes", .closedOutput = true});
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.exitCode, -1);
}

TEST(Process, DeadlineKillsAChildThatWaitsForever) {
  // cat copies the x, then blocks, because the open pipe gives no end of file. What it printed
  // before the kill must stay in the outcome.
  auto r = RunProcess({.exe = "/bin/cat",
                       .input = "x",
                       .keepInputOpen = true,
                       .deadline = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "x");
}

// A line typed at the terminal reaches the shell's stdin; it is echoed, and line feeds come out
// as CR LF. /dev/tty opens only for a process that has the terminal as its controlling one.
TEST(Process, ATerminalIsTheControllingOneOfTheStreamsItStandsFor) {
  const std::string script =
      "exec 3</dev/tty && for fd in 0 1 2; do test -t $fd && printf 't'; done; echo; "
      "read -r line; echo \"[$line]\"";
  struct Case {
    support::Terminal terminal;
    std::string out;
    std::string screen;
  };
  // With kAll the echo of "hi" and the shell's own lines share one stream; with kInput stdout is a
  // plain pipe, so only the echo reaches the screen.
  const Case cases[] = {
      {support::Terminal::kAll, "ttt\r\nhi\r\n[hi]\r\n", ""},
      {support::Terminal::kInput, "tt\n[hi]\n", "hi\r\n"},
  };
  for (const auto& c : cases) {
    support::Process p({.exe = "/bin/sh", .args = {"-c", script}, .terminal = c.terminal});
    ASSERT_EQ(p.error(), "");
    // The first line feed shows that the terminal checks are over, so the echo of the typed line
    // comes after them in the expected text.
    ASSERT_TRUE(p.WaitFor("\n", support::kHang));
    ASSERT_TRUE(p.Type("hi\n"));
    const auto r = p.Finish(support::kHang);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.screen, c.screen);
    EXPECT_EQ(r.exitCode, 0);
  }
  // Only stdout: stdin still comes from the input.
  auto r = RunProcess({.exe = "/bin/sh",
                       .args = {"-c", "exec 3</dev/tty && test -t 1 && cat"},
                       .input = "x\n",
                       .terminal = support::Terminal::kOutput});
  EXPECT_EQ(r.out, "x\r\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, WaitForSeesOutputWhileItRunsAndCloseInputEndsIt) {
  support::Process p(
      {.exe = "/bin/sh", .args = {"-c", "echo ready; cat"}, .input = "", .keepInputOpen = true});
  ASSERT_EQ(p.error(), "");
  EXPECT_TRUE(p.WaitFor("ready\n", support::kHang));
  EXPECT_FALSE(p.Exited());
  p.CloseInput();
  const auto r = p.Finish(support::kHang);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, MissingProgramIsAFailure) {
  auto r = RunProcess({.exe = "/nonexistent/program"});
  EXPECT_NE(r.failure, "");
}

}  // namespace process_test
}  // namespace
