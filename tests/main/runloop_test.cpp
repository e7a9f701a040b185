#include "main/runloop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hang.hpp"
#include "view/stdout.hpp"

namespace {
namespace runloop_test {

// A client that puts the given reports and counts its puts: started before each put, done after
// it returned.
class CountingClient : public client::Client {
 public:
  CountingClient(std::vector<protocol::Response> reports, std::atomic<int>& started,
                 std::atomic<int>& done)
      : reports_(std::move(reports)), started_(started), done_(done) {}

  tovu::Result<void> Run(client::ResponseSender out, protocol::Request&) override {
    for (const auto& r : reports_) {
      started_.fetch_add(1);
      out.Put(std::make_unique<protocol::Response>(r));
      done_.fetch_add(1);
    }
    out.Close();
    return {};
  }

 private:
  std::vector<protocol::Response> reports_;
  std::atomic<int>& started_;
  std::atomic<int>& done_;
};

// While it lives, fd 1 is the writing end of a pipe whose reading end the test holds. Nothing
// may print through gtest meanwhile: a failure message could block on the full pipe.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    ok_ = ::pipe2(fds, O_CLOEXEC) == 0;
    if (!ok_) return;
    reader_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ok_ = saved_ >= 0 && ::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;
    ::close(fds[1]);
    capacity_ = ::fcntl(reader_, F_GETPIPE_SZ);
  }
  ~StdoutPipe() {
    Restore();
    if (reader_ >= 0) ::close(reader_);
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  bool ok() const { return ok_ && capacity_ > 0; }
  int capacity() const { return capacity_; }

  /// Puts fd 1 back; the pipe then has no writer left.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  /// Reads into `screen` until it holds `lines` line feeds; false if nothing came for 10 s.
  bool ReadLines(std::string& screen, std::size_t lines) {
    char buf[4096];
    while (static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '\n')) < lines) {
      pollfd p{reader_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return false;
      const ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n <= 0) return false;
      screen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Everything left, up to the end of the pipe (once Restore has run).
  std::string Rest() {
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;)
      rest.append(buf, static_cast<std::size_t>(n));
    return rest;
  }

 private:
  bool ok_ = false;
  int reader_ = -1;
  int saved_ = -1;
  int capacity_ = 0;
};

// Waits, without sleeping, until `cond` holds; false when it never does.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + support::kHang;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RunLoopTest, ReceiverIsOneReportAheadOfTheScreenAtMostAndEveryReportIsPrinted) {
  // Each line is longer than the pipe holds, so the render loop stays inside Write until the
  // test has read that line; meanwhile a receiver that ran ahead would get further puts done.
  constexpr int kReports = 5;
  StdoutPipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::size_t line_size = static_cast<std::size_t>(pipe.capacity()) + 4096;
  std::vector<protocol::Response> reports;
  std::string expected;
  for (int k = 0; k < kReports; ++k) {
    reports.push_back({.Message = std::string(line_size, static_cast<char>('a' + k)),
                       .Server = "",
                       .Code = k,
                       .Reconciled = false});
    expected += "[error] " + std::to_string(k) + ": " + reports.back().Message + "\n";
  }
  std::atomic<int> started{0}, done{0};
  protocol::Request req{tovu::Secret("t"), "cdn", "n", "ns"};
  CountingClient cli(reports, started, done);
  const auto console = view::NewStdout();
  tovu::Result<void> streamed = tovu::Fail("not run");
  std::thread main_thread([&] {
    streamed = app::Stream(cli, req, [&console](const protocol::Response& r) { console.Write(r); });
  });

  std::string screen;
  std::vector<int> done_while_blocked;
  for (int k = 0; k < kReports; ++k) {
    // The receiver is at its next put (or has finished): the report before it was taken.
    const int next = std::min(k + 2, kReports);
    if (!Eventually([&] { return started.load() >= next; })) break;
    done_while_blocked.push_back(done.load());
    if (!pipe.ReadLines(screen, static_cast<std::size_t>(k) + 1)) break;
  }
  pipe.ReadLines(screen, kReports);  // lets the render loop finish also after a failed check
  main_thread.join();
  pipe.Restore();
  screen += pipe.Rest();

  ASSERT_EQ(done_while_blocked.size(), static_cast<std::size_t>(kReports));
  for (int k = 0; k + 1 < kReports; ++k) {
    // Line k is not read yet, so its Write has not returned and report k+1 cannot be taken.
    EXPECT_EQ(done_while_blocked[static_cast<std::size_t>(k)], k + 1)
        << "while line " << k << " was being written";
  }
  EXPECT_EQ(done.load(), kReports);
  EXPECT_TRUE(screen == expected) << "the screen differs from the reports in order";
  EXPECT_TRUE(streamed);
}

// The receiver hands its result back: the reports put before a failure are all shown, then the
// failure reaches the caller instead of ending the process.
TEST(RunLoopTest, ReceiverFailureComesBackAfterTheQueueIsDrained) {
  class Failing : public client::Client {
   public:
    tovu::Result<void> Run(client::ResponseSender out, protocol::Request&) override {
      for (std::int64_t code : {1, 2})
        out.Put(std::make_unique<protocol::Response>(
            protocol::Response{.Message = "", .Server = "", .Code = code, .Reconciled = false}));
      out.Close();
      return tovu::Fail("write: broken pipe");
    }
  } cli;
  std::vector<std::int64_t> shown;
  protocol::Request req{tovu::Secret("t"), "cdn", "n", "ns"};
  const auto streamed =
      app::Stream(cli, req, [&shown](const protocol::Response& r) { shown.push_back(r.Code); });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text, "write: broken pipe");
  EXPECT_EQ(shown, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace runloop_test
}  // namespace
