#pragma once
// An unbuffered channel (a rendezvous) between one producer thread and one consumer thread.
//
// Every report crosses it, so a handover must be cheap. The two sides meet on one atomic word:
// a side that must wait spins for a while while its partner runs elsewhere, steps to another
// processor (or passes its own on) while the two keep meeting on one, then sleeps on the word
// (a futex); the other side makes the wake-up system call only when someone sleeps. A mutex
// with a condition variable costs two context switches and several system calls per item.

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace chan {

/// How long a side that must wait spins before it sleeps, while its partner answers quickly.
inline constexpr std::chrono::microseconds kSpin{50};
/// How long a side spins when its partner was slow last time or has only just been woken: long
/// enough for a partner woken on another processor to be caught often before this side sleeps
/// too (1 us made a quiet bulk run 10-50% slower, from more sleeps on both sides).
inline constexpr std::chrono::microseconds kBriefSpin{4};
/// A yield that comes back this late let another program run: a scheduler's time slice takes
/// a millisecond or more, a partner's turn on one report some microseconds.
inline constexpr std::chrono::microseconds kYieldLate{500};
/// How many waits in a row must find the partner on this side's processor before it steps away
/// or yields: on a quiet machine the two threads meet on one processor only now and then, and a
/// yield there hands the processor to the pipe's reader or the service as often as to the
/// partner.
inline constexpr unsigned kYieldAfter = 64;
/// How many waits sleep without a yield after a yield came back late.
inline constexpr unsigned kYieldPause = 1024;
/// How many waits go by before a side tries again to step away, after it found no processor to
/// step to (a thread allowed only one).
inline constexpr unsigned kStepPause = 4096;

namespace detail {

/// What one side remembers of its own waits. Only that side's thread writes it.
struct alignas(64) Waiter {
  /// The partner answered the last wait within kSpin: worth spinning for again.
  bool partner_quick = true;
  /// The processor this side ran on when it last began or ended a wait (-1: not known). The
  /// partner reads it to tell whether spinning could pay off.
  std::atomic<int> cpu{-1};
  /// Waits left before a yield is tried again (see Gate::Await).
  unsigned no_yield = 0;
  /// Waits in a row that found the partner on this side's processor.
  unsigned shared = 0;
  /// Waits left before a step away is tried again (see StepAway).
  unsigned no_step = 0;
};

/// Moves the calling thread off processor `here` to another one it may run on, and leaves the
/// scheduler free to place it from there on: the thread's own set of processors is narrowed for
/// the move and given back at once. False if that set holds no other processor.
inline bool StepAway(int here) {
  cpu_set_t allowed;
  if (here < 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const auto cpu = static_cast<std::size_t>(here);  // sched_getcpu's int, known not negative
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return false;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(cpu, &elsewhere);
  if (::sched_setaffinity(0, sizeof elsewhere, &elsewhere) != 0) return false;
  (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

/// The rendezvous word: which of the two sides may go on, and whether one sleeps.
class Gate {
 public:
  static constexpr std::uint32_t kFull = 1;      ///< An item waits for the consumer.
  static constexpr std::uint32_t kClosed = 2;    ///< The producer is done.
  static constexpr std::uint32_t kSleeping = 4;  ///< A side sleeps on the word.

  /// The state, with the item's memory visible when kFull is set.
  std::uint32_t Load() const { return word_.load(std::memory_order_acquire) & ~kSleeping; }

  /// Sets and clears bits (publishing what was written before) and wakes a sleeper; true if
  /// there was one.
  bool Change(std::uint32_t set, std::uint32_t clear) {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(old, ((old | set) & ~clear) & ~kSleeping,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if ((old & kSleeping) == 0) return false;
    Futex(FUTEX_WAKE_PRIVATE, 1);
    return true;
  }

  /// Waits until `ready(state)` and gives that state. `partner_woken`: the partner was asleep
  /// a moment ago and has only just been woken.
  template <class Ready>
  std::uint32_t Await(Waiter& me, const Waiter& partner, bool partner_woken, Ready ready) {
    using Clock = std::chrono::steady_clock;
    // A handover between two running threads takes well under a microsecond, but waking a
    // sleeper does not: on a virtual machine whose CPU went idle meanwhile it takes tens of
    // microseconds, far more than all the work on a report. So a side spins for up to kSpin,
    // long enough to cover a running partner's work on one report (a parse, a write to a pipe).
    // Spinning pays only while the partner runs, on another processor. It is wasted when the
    // partner was asleep and is still being woken, or kept this side waiting longer than kSpin
    // last time (a service that spaces out its reports); then only a brief spin comes first.
    // It is worse than wasted when the partner last ran on this side's processor: on a machine
    // shared with other busy programs the scheduler keeps the two threads on one processor,
    // and there the partner is queued behind the spin. A wait that ends within kSpin makes the
    // next one patient again.
    int here = ::sched_getcpu();
    me.cpu.store(here, std::memory_order_relaxed);
    const auto partner_here = [&] {
      return here >= 0 && partner.cpu.load(std::memory_order_relaxed) == here;
    };
    const auto start = Clock::now();
    const auto spin = me.partner_quick && !partner_woken ? kSpin : kBriefSpin;
    // The clock is read every few pauses only: a pause takes from a few to some 60 ns. Where a
    // woken partner went to sleep says little of where it wakes: it is spun for wherever that was.
    const auto spin_until_ready = [&](bool keep_on_here, Clock::duration limit, std::uint32_t& s) {
      for (unsigned i = 1; keep_on_here || !partner_here(); ++i) {
        if (s = Load(); ready(s)) {
          me.partner_quick = true;
          return true;
        }
        Relax();
        if (i % 8 == 0 && Clock::now() - start >= limit) break;
      }
      return false;
    };
    if (std::uint32_t s; spin_until_ready(partner_woken, spin, s)) return s;
    // A partner queued on this processor runs only once this side gives the processor up. Where
    // the scheduler keeps the two threads together (a busy program holds the other processor),
    // every report then costs two context switches, some microseconds each, more than all the
    // work on it. So a side that keeps meeting its partner here (kYieldAfter) steps to another
    // processor: beside a busy program it gets a share of that one, and the two hand over
    // while running again. Moving is rare: the threads part for thousands of reports.
    me.shared = partner_here() ? me.shared + 1 : 0;
    if (me.shared >= kYieldAfter && me.no_step == 0) {
      if (StepAway(here)) {
        me.shared = 0;
        here = ::sched_getcpu();
        me.cpu.store(here, std::memory_order_relaxed);
        if (std::uint32_t s; spin_until_ready(false, kSpin, s)) return s;
      } else {
        me.no_step = kStepPause;
      }
    } else if (me.no_step > 0) {
      --me.no_step;
    }
    // Allowed only this processor, a side passes it on. Sleeping does that at the cost of a
    // wake-up call by the partner and a sleep and a wake here; a yield passes the processor on
    // for one call and needs no wake-up. It pays only where the threads stay together
    // (kYieldAfter). And the scheduler may give a yielded processor to another program instead,
    // for a whole time slice: a yield that comes back that late turns yields off for the next
    // kYieldPause waits.
    if (me.partner_quick && me.no_yield == 0 && me.shared >= kYieldAfter) {
      while (partner_here()) {
        if (const std::uint32_t s = Load(); ready(s)) return s;
        const auto before = Clock::now();
        ::sched_yield();
        const auto after = Clock::now();
        here = ::sched_getcpu();
        me.cpu.store(here, std::memory_order_relaxed);
        if (after - before >= kYieldLate) {
          me.no_yield = kYieldPause;
          break;
        }
        if (after - start >= kSpin) break;
      }
    } else if (me.no_yield > 0) {
      --me.no_yield;
    }
    for (;;) {
      std::uint32_t s = word_.load(std::memory_order_acquire);
      if (ready(s & ~kSleeping)) {
        me.partner_quick = Clock::now() - start < kSpin;
        // A sleeper may wake on another processor: the partner should compare with that one.
        me.cpu.store(::sched_getcpu(), std::memory_order_relaxed);
        return s & ~kSleeping;
      }
      // At most one side waits at a time (they wait for opposite states), so one bit will do.
      if ((s & kSleeping) == 0 &&
          !word_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acquire)) {
        continue;
      }
      Futex(FUTEX_WAIT_PRIVATE, s | kSleeping);
    }
  }

 private:
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void Futex(int op, std::uint32_t value) {
    // A wait returns early on a changed word or a signal; the loop above looks again anyway.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
  }

  alignas(64) std::atomic<std::uint32_t> word_{0};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

}  // namespace detail

/// A put waits until the consumer has taken the item. The producer closes the channel once;
/// a take reports the end only when no item is pending, so every item put is taken first.
///
/// Items can go back the other way for reuse: a take may hand the consumer's previous item
/// back, and the producer collects it with Reuse once its put has returned. Each item has one
/// owner at a time, so nothing is allocated on one thread and freed on the other.
template <class T>
class Channel {
 public:
  /// Hands `item` (never null) to the consumer and waits until it has been taken.
  /// False, with the item dropped, if the channel is already closed.
  bool Put(std::unique_ptr<T> item) {
    using G = detail::Gate;
    if (gate_.Load() & G::kClosed) return false;
    slot_ = std::move(item);
    const bool woke = gate_.Change(G::kFull, 0);
    gate_.Await(producer_, consumer_, woke, [](std::uint32_t s) { return (s & G::kFull) == 0; });
    return true;
  }

  /// What the consumer gave back with its take of the last item put, or nullptr. Producer only.
  std::unique_ptr<T> Reuse() { return std::move(back_); }

  /// The next item, or nullptr once the channel is closed and nothing is pending. `used`, an item
  /// the consumer is done with, goes back to the producer with the next item's take (or is freed
  /// here at the end).
  std::unique_ptr<T> Take(std::unique_ptr<T> used = nullptr) {
    using G = detail::Gate;
    const std::uint32_t s = gate_.Await(consumer_, producer_, false, [](std::uint32_t v) {
      return (v & (G::kFull | G::kClosed)) != 0;
    });
    if ((s & G::kFull) == 0) return nullptr;
    auto item = std::move(slot_);
    back_ = std::move(used);
    gate_.Change(0, G::kFull);
    return item;
  }

  /// Ends the stream; takes report the end once nothing is pending. Called once, by the producer.
  void Close() { gate_.Change(detail::Gate::kClosed, 0); }

 private:
  // slot_ and back_ change hands with kFull: the producer writes slot_ before setting the bit
  // and reads back_ only after seeing it cleared; the consumer moves slot_ out and writes back_
  // only while the bit is set. The gate's acquire and release order the accesses.
  detail::Gate gate_;
  std::unique_ptr<T> slot_;
  std::unique_ptr<T> back_;
  detail::Waiter producer_;
  detail::Waiter consumer_;
};

/// The end of a channel that a producer sees: put, reuse and close only.
template <class T>
class Sender {
 public:
  explicit Sender(Channel<T>& ch) : ch_(&ch) {}
  /// See Channel::Put.
  bool Put(std::unique_ptr<T> item) { return ch_->Put(std::move(item)); }
  /// See Channel::Reuse.
  std::unique_ptr<T> Reuse() { return ch_->Reuse(); }
  /// See Channel::Close.
  void Close() { ch_->Close(); }

 private:
  Channel<T>* ch_;
};

}  // namespace chan
