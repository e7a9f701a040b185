#include "support/e2e.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace {
namespace e2e_test {

// Two suites on one machine may differ in everything but the network they share the port on: a
// process with another TMPDIR waits for the lock all the same, and takes it once it is let go.
TEST(PortLock, AnotherProcessWaitsUntilTheHolderLetsGo) {
  const unsigned port = 1;  // a name only: nothing listens on it
  auto held = std::make_unique<support::PortLock>(port);
  ASSERT_TRUE(held->ok());
  char other_tmp[] = "/tmp/tovu-portlock.XXXXXX";
  ASSERT_NE(::mkdtemp(other_tmp), nullptr);
  int got[2];
  ASSERT_EQ(::pipe(got), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The held lock's socket came along with the fork: only the pipe stays open.
    ::close_range(3, static_cast<unsigned>(got[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(got[1]) + 1, ~0U, 0);
    ::setenv("TMPDIR", other_tmp, 1);
    const support::PortLock mine(port);
    ::_exit(mine.ok() && ::write(got[1], "y", 1) == 1 ? 0 : 1);
  }
  ::close(got[1]);
  // The child blocks only in the lock's wait: once it sleeps, it waits there. A child that took
  // the lock at once has written, or ended, by then.
  const auto took_it = [&] {
    pollfd p{got[0], POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  };
  support::WaitForState(child, 'S');
  EXPECT_FALSE(took_it()) << "the child took the lock while it was held";
  held.reset();
  char c = 0;
  EXPECT_EQ(::read(got[0], &c, 1), 1);
  ::close(got[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::error_code ignored;
  std::filesystem::remove_all(other_tmp, ignored);
}

}  // namespace e2e_test
}  // namespace
