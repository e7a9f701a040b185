// The lockdown's filter, per system call: the calls a stream makes most, and one that no rule
// names, timed in a forked child with no filter, the filter as a list and as a tree. The three
// take turns, round after round, and each figure is the median of its rounds, in nanoseconds per
// call.
//   filter_cost [ROUNDS [CALLS]]

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/table.hpp"

namespace {

using sandbox::detail::Order;

struct Call {
  const char* name;
  long (*make)();
};

int g_pair[2];
int g_word = 0;
void* g_page = nullptr;

const std::array kCalls = {
    Call{"read", [] { return ::syscall(SYS_read, g_pair[0], nullptr, 0); }},
    Call{"sendto", [] { return ::syscall(SYS_sendto, g_pair[1], nullptr, 0, 0, nullptr, 0); }},
    Call{"futex", [] { return ::syscall(SYS_futex, &g_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0); }},
    Call{"ppoll",
         [] {
           timespec zero{};
           return ::syscall(SYS_ppoll, nullptr, 0, &zero, nullptr, 8);
         }},
    Call{"getpid", [] { return ::syscall(SYS_getpid); }},
    Call{"clock_gettime",
         [] {
           timespec now{};
           return ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
         }},
    // Calls whose rule checks an argument, which the kernel cannot answer from its cache of
    // calls that a filter always allows (5.11 and later): the filter runs for each.
    Call{"mprotect (checked)",
         [] { return ::syscall(SYS_mprotect, g_page, 4096, PROT_READ | PROT_WRITE); }},
    Call{"sched_getaffinity (checked)",
         [] {
           static cpu_set_t set;
           return ::syscall(SYS_sched_getaffinity, 0, sizeof set, &set);
         }},
    Call{"unlisted (getppid)", [] { return ::syscall(SYS_getppid); }},
};

constexpr const char* kModes[] = {"none", "list", "tree"};

// Nanoseconds per call of each of kCalls, under mode `mode`, measured in a child.
std::vector<double> Measure(std::size_t mode, long calls) {
  int up[2];
  if (::pipe(up) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    if (mode > 0 && !sandbox::detail::Lockdown(mode == 1 ? Order::kList : Order::kTree)) {
      ::_exit(3);
    }
    std::array<double, kCalls.size()> ns{};
    for (std::size_t i = 0; i < kCalls.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (long n = 0; n < calls; ++n) kCalls[i].make();
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      ns[i] = took.count() / static_cast<double>(calls);
    }
    const bool sent = ::write(up[1], ns.data(), sizeof ns) == static_cast<ssize_t>(sizeof ns);
    ::_exit(sent ? 0 : 4);
  }
  ::close(up[1]);
  std::vector<double> ns(kCalls.size());
  const auto bytes = static_cast<ssize_t>(ns.size() * sizeof(double));
  const bool got = ::read(up[0], ns.data(), ns.size() * sizeof(double)) == bytes;
  ::close(up[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) {
    std::fprintf(stderr, "filter_cost: the %s child failed (wait status %d)\n", kModes[mode],
                 status);
    std::exit(1);
  }
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const long calls = argc > 2 ? std::atol(argv[2]) : 500'000;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair) != 0) return 1;
  g_page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (g_page == MAP_FAILED) return 1;
  // [mode][call][round]
  std::vector<std::vector<std::vector<double>>> all(
      3, std::vector<std::vector<double>>(kCalls.size()));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t mode = 0; mode < 3; ++mode) {
      const auto ns = Measure(mode, calls);
      for (std::size_t i = 0; i < kCalls.size(); ++i) all[mode][i].push_back(ns[i]);
    }
  }
  std::printf("%-28s %8s %8s %8s   (ns per call, median of %d rounds of %ld)\n", "call", "none",
              "list", "tree", rounds, calls);
  for (std::size_t i = 0; i < kCalls.size(); ++i) {
    std::printf("%-28s", kCalls[i].name);
    for (std::size_t mode = 0; mode < 3; ++mode) {
      auto& v = all[mode][i];
      std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
      std::printf(" %8.1f", v[v.size() / 2]);
    }
    std::printf("\n");
  }
}
