#include "console/print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/capture.hpp"

namespace {
namespace print_test {

TEST(ConsolePrint, EachPrintIsOneWholeWrite) {
  support::StdoutWrites out;
  console::Print("Tovu Token: ");
  console::Print(std::string(5000, 'x') + "\n");
  console::Print("");
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"Tovu Token: ", std::string(5000, 'x') + "\n"}));
}

TEST(ConsolePrint, FailuresAreIgnored) {
  console::PrintTo(-1, "lost");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  console::PrintTo(fds[1], "nobody reads this");  // EPIPE, and the call returns
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
}

// A non-blocking pipe takes only part of a large text per write(2) and then refuses more until
// the reader drains it: every byte must still arrive, in order.
TEST(ConsolePrint, CompletesShortWritesOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  console::PrintTo(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
}

}  // namespace print_test
}  // namespace
