/*
 * Reads from real pipes and bad descriptors through console::FdSource, which answers zero for a
 * failed read just as it does for the end of input.
 */
#include "console/source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace {
namespace source_test {

TEST(ConsoleFdSource, ReadsWhatIsThereThenZeroAtTheEndEveryTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  console::FdSource source(fds[0]);
  std::array<char, 16> buf{};
  ASSERT_EQ(source.Read(buf), 3u);
  EXPECT_EQ(std::string_view(buf.data(), 3), "abc");
  ::close(fds[1]);
  // With the write end closed, the drained pipe is at its end.
  EXPECT_EQ(source.Read(buf), 0u);
  EXPECT_EQ(source.Read(buf), 0u);
  ::close(fds[0]);
}

TEST(ConsoleFdSource, UnreadableIsZero) {
  console::FdSource closed(-1);
  std::array<char, 16> buf{};
  EXPECT_EQ(closed.Read(buf), 0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // read(2) on a pipe's write end fails with EBADF.
  console::FdSource wrong_end(fds[1]);
  EXPECT_EQ(wrong_end.Read(buf), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace source_test
}  // namespace
