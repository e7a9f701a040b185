#pragma once
// How a side of a channel waits at the gate before it sleeps there. Waking a sleeper costs tens
// of microseconds on a virtual machine, a handover between two running threads well under one:
// so a side spins while its partner runs on another processor, and where the two keep meeting
// on one processor it steps to another or passes its own on. A waiting side may move its own
// thread to another processor of the thread's set (StepAway).

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "chan/gate.hpp"

namespace chan {

/// How long a side spins before it sleeps, while its partner answers quickly: a running
/// partner's work on one report (a parse, a write to a pipe).
inline constexpr std::chrono::microseconds kSpin{50};
/// How long a side spins when its partner was slow last time or has only just been woken: long
/// enough to catch a partner woken on another processor often (1 us cost a bulk run 10-50%).
inline constexpr std::chrono::microseconds kBriefSpin{4};
/// A yield that comes back this late let another program run (a time slice, not a report).
inline constexpr std::chrono::microseconds kYieldLate{500};
/// Waits in a row that must find the partner on this side's processor before it steps away or
/// yields: on a quiet machine the threads meet on one only now and then.
inline constexpr unsigned kYieldAfter = 64;
/// How many waits sleep without a yield after a yield came back late.
inline constexpr unsigned kYieldPause = 1024;
/// How many waits go by before a side that found no processor to step to tries again.
inline constexpr unsigned kStepPause = 4096;

namespace detail {

/// Moves the calling thread off processor `here` to another of the thread's set, and gives the
/// thread its set back. False if that set holds no other processor.
///
/// The kernel keeps the set a thread last asked for and narrows it to the cgroup's cpuset from
/// then on. So the set given back is every processor, which the cpuset narrows, and the thread
/// keeps following its cpuset as it grows or shrinks; only where the set before the step was
/// narrower than the cpuset's (a user's taskset) is that set asked for again, and it stays.
inline bool StepAway(int here) {
  cpu_set_t allowed;
  if (here < 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const auto cpu = static_cast<std::size_t>(here);
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return false;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(cpu, &elsewhere);
  if (::sched_setaffinity(0, sizeof elsewhere, &elsewhere) != 0) return false;
  cpu_set_t every;
  CPU_ZERO(&every);
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &every);
  cpu_set_t got;
  if (::sched_setaffinity(0, sizeof every, &every) != 0 ||
      ::sched_getaffinity(0, sizeof got, &got) != 0 || !CPU_EQUAL(&got, &allowed)) {
    (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  }
  return true;
}

/// The waiting policy of one side: what it remembers of its own waits, and how it waits. Only
/// that side's thread calls it; the partner reads only the processor it was last seen on.
class alignas(64) Patience {
 public:
  /// Waits for `ready(state)` by every means short of sleeping: the state, or nothing once the
  /// side should sleep. `partner_woken`: the partner was asleep a moment ago and is being woken.
  template <class Ready>
  std::optional<std::uint32_t> BeforeSleep(const Gate& gate, const Patience& partner,
                                           bool partner_woken, Ready ready) {
    here_ = ::sched_getcpu();
    Seen(here_);
    // The spin's first look, without the clock: most waits of a bulk stream end there.
    if (partner_woken || !PartnerHere(partner)) {
      if (const std::uint32_t s = gate.Load(); ready(s)) {
        partner_quick_ = true;
        return s;
      }
    }
    start_ = Clock::now();
    const auto spin = partner_quick_ && !partner_woken ? kSpin : kBriefSpin;
    // Spinning pays only while the partner runs on another processor; one queued behind the
    // spin on this one waits for it. Where a woken partner slept says little of where it wakes.
    if (const auto s = Spin(gate, partner, partner_woken, spin, ready)) return s;
    // Two threads that keep meeting on one processor (a busy program holds the other) pay two
    // context switches a report: one steps to another processor, and they part for thousands.
    shared_ = PartnerHere(partner) ? shared_ + 1 : 0;
    if (shared_ >= kYieldAfter && no_step_ == 0) {
      if (StepAway(here_)) {
        shared_ = 0;
        here_ = ::sched_getcpu();
        Seen(here_);
        if (const auto s = Spin(gate, partner, false, kSpin, ready)) return s;
      } else {
        no_step_ = kStepPause;
      }
    } else if (no_step_ > 0) {
      --no_step_;
    }
    // Allowed only this processor, a side passes it on: a yield needs no wake-up call. But the
    // scheduler may give it to another program for a whole time slice, and then yields rest.
    if (partner_quick_ && no_yield_ == 0 && shared_ >= kYieldAfter) {
      while (PartnerHere(partner)) {
        if (const std::uint32_t s = gate.Load(); ready(s)) return s;
        const auto before = Clock::now();
        ::sched_yield();
        const auto after = Clock::now();
        here_ = ::sched_getcpu();
        Seen(here_);
        if (after - before >= kYieldLate) {
          no_yield_ = kYieldPause;
          break;
        }
        if (after - start_ >= kSpin) break;
      }
    } else if (no_yield_ > 0) {
      --no_yield_;
    }
    return std::nullopt;
  }

  /// After a sleep at the gate ended the wait.
  void AfterSleep() {
    partner_quick_ = Clock::now() - start_ < kSpin;
    // A sleeper may wake on another processor: the partner should compare with that one.
    Seen(::sched_getcpu());
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The partner reads cpu_ on every turn of its spin: written only when it changes, and on a
  // cache line of its own, it stays in the partner's cache (sharing cost a bulk run 7%).
  void Seen(int cpu) {
    if (cpu_.load(std::memory_order_relaxed) != cpu) cpu_.store(cpu, std::memory_order_relaxed);
  }

  bool PartnerHere(const Patience& partner) const {
    return here_ >= 0 && partner.cpu_.load(std::memory_order_relaxed) == here_;
  }

  // Spins until ready (true) or `limit` after the wait's start, or until the partner shows up
  // on this processor unless `keep_on_here`. The clock is read every few pauses only: a pause
  // takes from a few to some 60 ns.
  template <class Ready>
  std::optional<std::uint32_t> Spin(const Gate& gate, const Patience& partner, bool keep_on_here,
                                    Clock::duration limit, Ready& ready) {
    for (unsigned i = 1; keep_on_here || !PartnerHere(partner); ++i) {
      if (const std::uint32_t s = gate.Load(); ready(s)) {
        partner_quick_ = true;
        return s;
      }
      Relax();
      if (i % 8 == 0 && Clock::now() - start_ >= limit) break;
    }
    return std::nullopt;
  }

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  /// The processor this side ran on when it last began or ended a wait (-1: not known).
  alignas(64) std::atomic<int> cpu_{-1};
  /// Where this side runs during the wait under way; from here on, written by this side only.
  alignas(64) int here_ = -1;
  Clock::time_point start_;
  /// The partner answered the last wait within kSpin: worth spinning for again.
  bool partner_quick_ = true;
  /// Waits left before a yield is tried again.
  unsigned no_yield_ = 0;
  /// Waits in a row that found the partner on this side's processor.
  unsigned shared_ = 0;
  /// Waits left before a step away is tried again.
  unsigned no_step_ = 0;
};

}  // namespace detail
}  // namespace chan
