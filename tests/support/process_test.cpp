#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {

using support::Launch;
using support::RunProcess;

TEST(Process, PassesStdinCollectsStdoutAndExitStatus) {
  auto r = RunProcess({.exe = "/bin/sh",
                       .args = {"-c", "cat; printf '%s' \"$EXTRA\"; exit 3"},
                       .input = std::string("a\0b\n", 4),
                       .env = {"EXTRA=x y"}});
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.out, std::string("a\0b\nx y", 7));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.killed);
}

TEST(Process, NoInputMeansDevNullAndLargeOutputIsWhole) {
  auto r = RunProcess({.exe = "/bin/sh", .args = {"-c", "wc -c; head -c 300000 /dev/zero"}});
  EXPECT_EQ(r.out.substr(0, 2), "0\n");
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
  auto r = RunProcess({.exe = "/bin/cat",
                       .input = "x",
                       .keepInputOpen = true,
                       .deadline = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "x");
}

TEST(Process, MissingProgramIsAFailure) {
  auto r = RunProcess({.exe = "/nonexistent/program"});
  EXPECT_NE(r.failure, "");
}

}  // namespace
