#include "chan/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace channel_test {

// Keeps the calling thread, and the threads it starts meanwhile, on the processor it runs on.
class OneProcessor {
 public:
  OneProcessor() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || ::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Two processors the test may use, or none.
std::optional<std::pair<int, int>> TwoProcessors() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (std::size_t c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(static_cast<int>(c));
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

cpu_set_t Set(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(static_cast<std::size_t>(c), &set);
  return set;
}

// The calling thread's processors become `cpus`; it runs on the first of them once it is allowed
// only that one.
bool Place(const std::vector<int>& cpus) {
  const cpu_set_t first = Set({cpus.front()});
  const cpu_set_t all = Set(cpus);
  return ::sched_setaffinity(0, sizeof first, &first) == 0 &&
         ::sched_setaffinity(0, sizeof all, &all) == 0;
}

// A thread leaves the processor it is on for another of its set, and is allowed the same set
// afterwards: the set it was started with (all its cpuset's, unless the suite runs under
// taskset), two of them, as a taskset gives; allowed one, it stays where it is.
TEST(ChannelTest, AStepAwayLeavesTheProcessorAndKeepsTheThreadsSet) {
  const auto two = TwoProcessors();
  if (!two) GTEST_SKIP() << "needs two processors";
  const auto [a, b] = *two;
  cpu_set_t started;
  ASSERT_EQ(::sched_getaffinity(0, sizeof started, &started), 0);
  struct Case {
    const char* name;
    std::vector<int> place;  ///< None: the set it started with.
    bool moves;
  };
  for (const Case& c : {Case{"allowed the set it started with", {}, true},
                        Case{"allowed two", {a, b}, true}, Case{"allowed one", {a}, false}}) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      if (!c.place.empty()) {
        ASSERT_TRUE(Place(c.place));
      }
      cpu_set_t before;
      ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
      // The scheduler may move a thread back at any time once it is free again: one step of a
      // few that lands elsewhere shows the move.
      bool moved = false;
      for (int i = 0; i < 10 && !moved; ++i) {
        const int here = ::sched_getcpu();
        EXPECT_EQ(chan::detail::StepAway(here), c.moves);
        moved = ::sched_getcpu() != here;
      }
      EXPECT_EQ(moved, c.moves);
      cpu_set_t after;
      ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
      const cpu_set_t expected = c.place.empty() ? started : Set(c.place);
      EXPECT_TRUE(CPU_EQUAL(&before, &expected));
      EXPECT_TRUE(CPU_EQUAL(&after, &expected))
          << "expected " << CPU_COUNT(&expected) << " processors, got " << CPU_COUNT(&after);
    }).join();
  }
}

// Writes `text` to a cgroup file; the error number, or 0.
int WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = ok ? 0 : errno;
  ::close(fd);
  return err;
}

// A cpuset cgroup of the test's own (cgroup v1), removed with the last process in it gone.
class Cpuset {
 public:
  explicit Cpuset(const std::string& cpus) {
    const std::filesystem::path root = "/sys/fs/cgroup/cpuset";
    if (!std::filesystem::exists(root / "cpuset.cpus")) return;
    dir_ = root / ("tovu-chan-test." + std::to_string(::getpid()));
    if (::mkdir(dir_.c_str(), 0700) != 0) {
      dir_.clear();
      return;
    }
    made_ = WriteFile(dir_ / "cpuset.mems", "0") == 0 && Cpus(cpus);
  }
  ~Cpuset() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Cpuset(const Cpuset&) = delete;
  Cpuset& operator=(const Cpuset&) = delete;
  bool made() const { return made_; }
  bool Cpus(const std::string& cpus) { return WriteFile(dir_ / "cpuset.cpus", cpus) == 0; }
  bool Add(pid_t pid) { return WriteFile(dir_ / "tasks", std::to_string(pid)) == 0; }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
};

// A thread that stepped away keeps following its cpuset: grown by a processor after the step,
// the cpuset gives the thread that processor too, as it does to a thread that never stepped.
TEST(ChannelTest, AThreadThatSteppedAwayFollowsItsCpusetAsItGrows) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs three processors";
  const auto list = [&](std::size_t n) {
    std::string l;
    for (std::size_t i = 0; i < n; ++i) l += (i ? "," : "") + std::to_string(cpus[i]);
    return l;
  };
  Cpuset cpuset(list(2));
  if (!cpuset.made()) GTEST_SKIP() << "cannot make a cpuset cgroup (cgroup v1, as root)";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the cpuset, step, wait for the cpuset to grow, then say how many processors and
    // whether the new one is among them.
    char go;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(2);
    const bool stepped = chan::detail::StepAway(::sched_getcpu());
    if (::write(from_child[1], &stepped, 1) != 1) ::_exit(2);
    if (::read(to_child[0], &go, 1) != 1) ::_exit(2);
    cpu_set_t now;
    if (::sched_getaffinity(0, sizeof now, &now) != 0) ::_exit(2);
    const char answer[2] = {static_cast<char>(CPU_COUNT(&now)),
                            CPU_ISSET(cpus[2], &now) ? '1' : '0'};
    ::_exit(::write(from_child[1], answer, 2) == 2 ? 0 : 2);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const bool added = cpuset.Add(pid);
  const char go = 'g';
  bool stepped = false;
  char answer[2] = {0, '0'};
  if (added && ::write(to_child[1], &go, 1) == 1 && ::read(from_child[0], &stepped, 1) == 1 &&
      cpuset.Cpus(list(3)) && ::write(to_child[1], &go, 1) == 1) {
    EXPECT_EQ(::read(from_child[0], answer, 2), 2);
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(added);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(answer[0], 3) << "processors allowed after the cpuset grew from " << list(2) << " to "
                          << list(3);
  EXPECT_EQ(answer[1], '1') << "processor " << cpus[2] << " not allowed";
}

// Where a busy thread holds the other processor, the scheduler keeps two threads that hand over
// to each other on one processor, each handover two context switches. Started together, the two
// sides part: one of them runs on the busy processor for a while.
TEST(ChannelTest, SidesThatKeepMeetingOnOneProcessorPart) {
  const auto two = TwoProcessors();
  if (!two) GTEST_SKIP() << "needs two processors";
  const auto [a, b] = *two;
  std::atomic<bool> stop{false};
  std::atomic<bool> busy_ready{false};
  std::thread busy([&, b = b] {
    const bool placed = Place({b});
    busy_ready = true;
    if (!placed) return;
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (!busy_ready) std::this_thread::yield();
  std::atomic<bool> saw_b{false};
  chan::Channel<int> ch;
  std::thread producer([&, a = a, b = b] {
    ASSERT_TRUE(Place({a, b}));
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(ch.Put(std::make_unique<int>(i)));
      if (::sched_getcpu() == b) saw_b = true;
    }
    ch.Close();
  });
  int taken = 0;
  std::thread consumer([&, a = a, b = b] {
    ASSERT_TRUE(Place({a, b}));
    while (auto item = ch.Take()) {
      EXPECT_EQ(*item, taken++);
      if (::sched_getcpu() == b) saw_b = true;
    }
  });
  producer.join();
  consumer.join();
  stop = true;
  busy.join();
  EXPECT_EQ(taken, 2000);
  EXPECT_TRUE(saw_b);
}

// Sleeps at once on every wait: the gate's own protocol, with no spin to cover a lost wake-up.
struct SleepAtOnce {
  template <class Ready>
  std::optional<std::uint32_t> BeforeSleep(const chan::detail::Gate&, const SleepAtOnce&, bool,
                                           Ready) {
    return std::nullopt;
  }
  void AfterSleep() {}
};

// What the channel promises holds whatever its sides do before they sleep.
template <class Wait>
class ChannelProtocolTest : public ::testing::Test {};
using Policies = ::testing::Types<chan::detail::Patience, SleepAtOnce>;
TYPED_TEST_SUITE(ChannelProtocolTest, Policies);

TYPED_TEST(ChannelProtocolTest, EveryItemPutIsTakenInOrderBeforeTheEnd) {
  chan::Channel<int, TypeParam> ch;
  std::thread producer([&] {
    chan::Sender<int, TypeParam> out(ch);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(out.Put(std::make_unique<int>(i)));
    out.Close();
  });
  std::vector<int> got;
  while (auto item = ch.Take()) got.push_back(*item);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  EXPECT_EQ(ch.Take(), nullptr);  // the end is reported again, not a hang
}

TYPED_TEST(ChannelProtocolTest, PutReturnsOnlyAfterTheConsumerTookTheItem) {
  // A buffered channel would let the producer run ahead; a rendezvous never does: before the
  // consumer's (k+1)-th take, at most k puts can have returned.
  chan::Channel<int, TypeParam> ch;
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

// The consumer hands each item back with its next take; the producer gets exactly that item once
// its put returns and fills it again. Both sides write to the items they hold, so a handover that
// let them share one would show up as a wrong value here and as a race under ThreadSanitizer.
TYPED_TEST(ChannelProtocolTest, ItemsHandedBackReachTheProducerOneTakeLater) {
  chan::Channel<int, TypeParam> ch;
  std::vector<const int*> put;
  std::vector<const int*> reused;
  std::thread producer([&] {
    chan::Sender<int, TypeParam> out(ch);
    std::unique_ptr<int> item;
    for (int i = 0; i < 1000; ++i) {
      if (!item) item = std::make_unique<int>();
      *item = i;
      put.push_back(item.get());
      ASSERT_TRUE(out.Put(std::move(item)));
      item = out.Reuse();
      reused.push_back(item.get());
    }
    out.Close();
  });
  std::vector<int> got;
  std::unique_ptr<int> shown;
  while (auto item = ch.Take(std::move(shown))) {
    got.push_back(*item);
    *item = -1;  // the consumer is done with it
    shown = std::move(item);
  }
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  ASSERT_EQ(reused.size(), 1000u);
  EXPECT_EQ(reused[0], nullptr);  // nothing was shown before the first take
  for (std::size_t i = 1; i < reused.size(); ++i) EXPECT_EQ(reused[i], put[i - 1]) << i;
}

TYPED_TEST(ChannelProtocolTest, CloseWithNothingPutEndsTheConsumerAndLaterPutsFail) {
  chan::Channel<int, TypeParam> ch;
  std::thread producer([&] { ch.Close(); });
  EXPECT_EQ(ch.Take(), nullptr);
  producer.join();
  EXPECT_FALSE(ch.Put(std::make_unique<int>(1)));
}

// Each side in turn is far slower than the other's spin, so the fast side has to sleep on the
// channel and be woken: items still all arrive, in order, one at a time.
TYPED_TEST(ChannelProtocolTest, ASideThatSleepsWhileWaitingIsWokenForEveryItem) {
  const auto slow = 4 * chan::kSpin;
  const auto busy = [](std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  chan::Channel<int, TypeParam> ch;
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
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
}

// A side that spun for a quick partner must still sleep and be woken when the partner then stays
// away far longer than any spin, as a thread descheduled on a busy machine does. Either side may
// be the late one; the early side's call returns only once the late side has come. On one
// processor the early side, after enough quick handovers there to take to yielding, gives the
// processor up to a partner that is not there to take it.
TEST(ChannelTest, APutAndATakeMeetWhenOneSideComesLongAfterTheOther) {
  for (const auto& [consumer_late, one_processor] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(consumer_late ? "the take comes late" : "the put comes late") +
                 (one_processor ? ", both on one processor" : ""));
    std::optional<OneProcessor> pin;
    if (one_processor && !pin.emplace().pinned()) continue;
    chan::Channel<int> ch;
    std::atomic<bool> late_came{false};
    bool early_returned_after_late = false;
    const auto late = [&](auto call) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      late_came = true;
      call();
    };
    const auto early = [&](auto call) {
      call();
      early_returned_after_late = late_came.load();
    };
    const int quick = 1000;  // quick handovers first
    std::thread producer([&] {
      for (int i = 0; i < quick; ++i) ASSERT_TRUE(ch.Put(std::make_unique<int>(i)));
      const auto put = [&] { EXPECT_TRUE(ch.Put(std::make_unique<int>(quick))); };
      if (consumer_late) {
        early(put);
      } else {
        late(put);
      }
      ch.Close();
    });
    std::vector<int> got;
    for (int i = 0; i < quick; ++i) {
      auto item = ch.Take();
      ASSERT_TRUE(item);
      got.push_back(*item);
    }
    std::unique_ptr<int> last;
    const auto take = [&] { last = ch.Take(); };
    if (consumer_late) {
      late(take);
    } else {
      early(take);
    }
    EXPECT_EQ(ch.Take(), nullptr);
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(quick));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, quick);
    EXPECT_TRUE(early_returned_after_late);
  }
}

// With both threads on one processor a waiting side can never see its partner run while it
// spins: every item must still cross, each side giving the processor up to the other.
TEST(ChannelTest, EveryItemCrossesWhenBothSidesShareOneProcessor) {
  std::vector<int> got;
  {
    OneProcessor pin;
    if (!pin.pinned()) GTEST_SKIP() << "cannot keep the thread on one processor";
    chan::Channel<int> ch;
    std::thread producer([&] {  // inherits the pinning
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ch.Put(std::make_unique<int>(i)));
      ch.Close();
    });
    while (auto item = ch.Take()) got.push_back(*item);
    producer.join();
  }
  ASSERT_EQ(got.size(), 2000u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
}

}  // namespace channel_test
}  // namespace
