#include "chan/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(ChannelTest, EveryItemPutIsTakenInOrderBeforeTheEnd) {
  chan::Channel<int> ch;
  std::thread producer([&] {
    chan::Sender<int> out(ch);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(out.Put(std::make_unique<int>(i)));
    out.Close();
  });
  std::vector<int> got;
  while (auto item = ch.Take()) got.push_back(*item);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(ch.Take(), nullptr);  // the end is reported again, not a hang
}

TEST(ChannelTest, PutReturnsOnlyAfterTheConsumerTookTheItem) {
  // A buffered channel would let the producer run ahead; a rendezvous never does: before the
  // consumer's (k+1)-th take, at most k puts can have returned.
  chan::Channel<int> ch;
  std::atomic<int> puts_done{0};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) {
      ch.Put(std::make_unique<int>(i));
      puts_done.fetch_add(1);
    }
    ch.Close();
  });
  int taken = 0;
  int violations = 0;
  for (;;) {
    if (puts_done.load() > taken) ++violations;
    auto item = ch.Take();
    if (!item) break;
    ++taken;
  }
  producer.join();
  EXPECT_EQ(taken, 2000);
  EXPECT_EQ(violations, 0);
}

TEST(ChannelTest, CloseWithNothingPutEndsTheConsumerAndLaterPutsFail) {
  chan::Channel<int> ch;
  std::thread producer([&] { ch.Close(); });
  EXPECT_EQ(ch.Take(), nullptr);
  producer.join();
  EXPECT_FALSE(ch.Put(std::make_unique<int>(1)));
}

// Each side in turn is far slower than the other's spin, so the fast side has to sleep on the
// channel and be woken: items still all arrive, in order, one at a time.
TEST(ChannelTest, ASideThatSleepsWhileWaitingIsWokenForEveryItem) {
  const auto slow = 4 * chan::kSpin;
  const auto busy = [](std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  chan::Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      if (i >= 50) busy(slow);  // the consumer waits for these
      ASSERT_TRUE(ch.Put(std::make_unique<int>(i)));
    }
    ch.Close();
  });
  std::vector<int> got;
  while (auto item = ch.Take()) {
    got.push_back(*item);
    if (got.size() < 50) busy(slow);  // the producer waits for these
  }
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
