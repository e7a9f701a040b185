#pragma once
// An unbuffered channel (a rendezvous) between one producer thread and one consumer thread.
//
// Every report crosses it, so a handover must be cheap. The two sides meet on one atomic word:
// a side that must wait spins for a while, then sleeps on the word (a futex), and the other side
// makes the wake-up system call only when someone sleeps. A mutex with a condition variable
// costs two context switches and several system calls per item.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace chan {

/// How long a side that must wait spins before it sleeps on the channel.
inline constexpr std::chrono::microseconds kSpin{50};

namespace detail {

/// The rendezvous word: which of the two sides may go on, and whether one sleeps.
class Gate {
 public:
  static constexpr std::uint32_t kFull = 1;      ///< An item waits for the consumer.
  static constexpr std::uint32_t kClosed = 2;    ///< The producer is done.
  static constexpr std::uint32_t kSleeping = 4;  ///< A side sleeps on the word.

  /// The state, with the item's memory visible when kFull is set.
  std::uint32_t Load() const { return word_.load(std::memory_order_acquire) & ~kSleeping; }

  /// Sets and clears bits (publishing what was written before) and wakes a sleeper.
  void Change(std::uint32_t set, std::uint32_t clear) {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(old, ((old | set) & ~clear) & ~kSleeping,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if (old & kSleeping) Futex(FUTEX_WAKE_PRIVATE, 1);
  }

  /// Waits until `ready(state)` and gives that state.
  template <class Ready>
  std::uint32_t Await(Ready ready) {
    // A handover between two running threads takes well under a microsecond, but waking a
    // sleeper does not: on a virtual machine whose CPU went idle meanwhile it takes tens of
    // microseconds, far more than all the work on a report. So a side spins for up to kSpin,
    // long enough to cover the partner's work on one report (a parse, a write to a pipe), and
    // sleeps only when the partner is truly slower (a service that spaces out its reports).
    // The clock is read only once the partner has kept it waiting for a moment.
    std::chrono::steady_clock::time_point until;
    for (unsigned i = 1;; ++i) {
      if (const std::uint32_t s = Load(); ready(s)) return s;
      Relax();
      if (i % 64 != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (i == 64) {
        until = now + kSpin;
      } else if (now >= until) {
        break;
      }
    }
    for (;;) {
      std::uint32_t s = word_.load(std::memory_order_acquire);
      if (ready(s & ~kSleeping)) return s & ~kSleeping;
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
#endif
  }

  void Futex(int op, std::uint32_t value) {
    // A wait returns early on a changed word or a signal; the loop above looks again anyway.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
  }

  std::atomic<std::uint32_t> word_{0};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

}  // namespace detail

/// A put waits until the consumer has taken the item. The producer closes the channel once;
/// a take reports the end only when no item is pending, so every item put is taken first.
template <class T>
class Channel {
 public:
  /// Hands `item` (never null) to the consumer and waits until it has been taken.
  /// False, with the item dropped, if the channel is already closed.
  bool Put(std::unique_ptr<T> item) {
    using G = detail::Gate;
    if (gate_.Load() & G::kClosed) return false;
    slot_ = std::move(item);
    gate_.Change(G::kFull, 0);
    gate_.Await([](std::uint32_t s) { return (s & G::kFull) == 0; });
    return true;
  }

  /// The next item, or nullptr once the channel is closed and nothing is pending.
  std::unique_ptr<T> Take() {
    using G = detail::Gate;
    const std::uint32_t s =
        gate_.Await([](std::uint32_t v) { return (v & (G::kFull | G::kClosed)) != 0; });
    if ((s & G::kFull) == 0) return nullptr;
    auto item = std::move(slot_);
    gate_.Change(0, G::kFull);
    return item;
  }

  /// Ends the stream; takes report the end once nothing is pending. Called once, by the producer.
  void Close() { gate_.Change(detail::Gate::kClosed, 0); }

 private:
  // slot_ changes hands with kFull: written before the bit is set, moved out before it is
  // cleared; the gate's acquire and release order the accesses.
  detail::Gate gate_;
  std::unique_ptr<T> slot_;
};

/// The end of a channel that a producer sees: put and close only.
template <class T>
class Sender {
 public:
  explicit Sender(Channel<T>& ch) : ch_(&ch) {}
  /// See Channel::Put.
  bool Put(std::unique_ptr<T> item) { return ch_->Put(std::move(item)); }
  /// See Channel::Close.
  void Close() { ch_->Close(); }

 private:
  Channel<T>* ch_;
};

}  // namespace chan
