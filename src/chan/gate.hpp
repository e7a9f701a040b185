#pragma once
// The rendezvous of a channel: one atomic word that says whether an item waits for the consumer,
// whether the producer is done, and whether a side sleeps on the word (a futex). A side changes
// the word and makes the wake-up system call only when the other sleeps. How long a side looks
// at the word before it sleeps is its waiting policy's business, not the gate's.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace chan::detail {

/// The producer sets kFull and waits for it to clear; the consumer waits for kFull or kClosed
/// and clears kFull. So at most one side waits at a time.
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

  /// Sleeps until `ready(state)` and gives that state.
  template <class Ready>
  std::uint32_t Sleep(Ready ready) {
    for (;;) {
      std::uint32_t s = word_.load(std::memory_order_acquire);
      if (ready(s & ~kSleeping)) return s & ~kSleeping;
      // The bit is set only on the word just seen: a Change in between makes the exchange fail,
      // and the state is looked at again before any sleep.
      if ((s & kSleeping) == 0 &&
          !word_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acquire)) {
        continue;
      }
      Futex(FUTEX_WAIT_PRIVATE, s | kSleeping);
    }
  }

 private:
  void Futex(int op, std::uint32_t value) {
    // A wait returns early on a changed word or a signal; Sleep looks again anyway.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
  }

  alignas(64) std::atomic<std::uint32_t> word_{0};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

}  // namespace chan::detail
