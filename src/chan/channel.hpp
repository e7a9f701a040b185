#pragma once
// An unbuffered channel (a rendezvous) between one producer thread and one consumer thread.
//
// Every report crosses it, so a handover must be cheap. The two sides meet on one atomic word:
// a side that must wait spins for a while, then sleeps on the word (a futex), and the other side
// makes the wake-up system call only when someone sleeps. A mutex with a condition variable
// costs two context switches and several system calls per item.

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

namespace detail {

/// What one side remembers of its own waits. Only that side's thread writes it.
struct alignas(64) Waiter {
  /// The partner answered the last wait within kSpin: worth spinning for again.
  bool partner_quick = true;
  /// The processor this side ran on when it last began or ended a wait (-1: not known). The
  /// partner reads it to tell whether spinning could pay off.
  std::atomic<int> cpu{-1};
};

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
    // A handover between two running threads takes well under a microsecond, but waking a
    // sleeper does not: on a virtual machine whose CPU went idle meanwhile it takes tens of
    // microseconds, far more than all the work on a report. So a side spins for up to kSpin,
    // long enough to cover a running partner's work on one report (a parse, a write to a pipe).
    // Spinning pays only while the partner runs, on another processor. It is wasted when the
    // partner was asleep and is still being woken, or kept this side waiting longer than kSpin
    // last time (a service that spaces out its reports). Worse, it is what keeps the partner
    // from running when the partner last ran on this side's processor: on a machine shared with
    // other busy programs the scheduler tends to put the two threads on one processor, and
    // there the partner is at best queued behind the spin. In all these cases only a brief spin
    // comes before the sleep, and a spin already going stops when the partner turns out to be
    // on this processor. A wait that ends within kSpin, spun or slept, makes the next one
    // patient again.
    const unsigned brief = 64;  // pauses, about a microsecond; the clock is read only after them
    const int here = ::sched_getcpu();
    me.cpu.store(here, std::memory_order_relaxed);
    const auto partner_here = [&] {
      return here >= 0 && partner.cpu.load(std::memory_order_relaxed) == here;
    };
    const bool patient = me.partner_quick && !partner_woken && !partner_here();
    std::chrono::steady_clock::time_point start;
    for (unsigned i = 1;; ++i) {
      if (const std::uint32_t s = Load(); ready(s)) {
        me.partner_quick = true;
        return s;
      }
      Relax();
      if (i % brief != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (i == brief) {
        start = now;
        if (!patient) break;
      } else if (now - start >= kSpin || partner_here()) {
        break;
      }
    }
    for (;;) {
      std::uint32_t s = word_.load(std::memory_order_acquire);
      if (ready(s & ~kSleeping)) {
        me.partner_quick = std::chrono::steady_clock::now() - start < kSpin;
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
