#pragma once
// An unbuffered channel (a rendezvous) between one producer thread and one consumer thread.
//
// Every report crosses it, so a handover must be cheap: the two sides meet on one atomic word
// (Gate), and a side that must wait does so by its waiting policy (Patience) before it sleeps
// there. A mutex with a condition variable costs two context switches and several system calls
// per item. A waiting side may move its own thread to another processor of the thread's set.

#include <cstdint>
#include <memory>
#include <utility>

#include "chan/gate.hpp"
#include "chan/waiting.hpp"

namespace chan {

/// A put waits until the consumer has taken the item. The producer closes the channel once;
/// a take reports the end only when no item is pending, so every item put is taken first.
///
/// Items can go back the other way for reuse: a take may hand the consumer's previous item
/// back, and the producer collects it with Reuse once its put has returned. Each item has one
/// owner at a time, so nothing is allocated on one thread and freed on the other.
///
/// `Wait` is how a side waits before it sleeps at the gate: `BeforeSleep` and `AfterSleep` as
/// detail::Patience has them.
template <class T, class Wait = detail::Patience>
class Channel {
 public:
  /// Hands `item` (never null) to the consumer and waits until it has been taken.
  /// False, with the item dropped, if the channel is already closed.
  bool Put(std::unique_ptr<T> item) {
    using G = detail::Gate;
    if (gate_.Load() & G::kClosed) return false;
    slot_ = std::move(item);
    const bool woke = gate_.Change(G::kFull, 0);
    Await(producer_, consumer_, woke, [](std::uint32_t s) { return (s & G::kFull) == 0; });
    return true;
  }

  /// What the consumer gave back with its take of the last item put, or nullptr. Producer only.
  std::unique_ptr<T> Reuse() { return std::move(back_); }

  /// The next item, or nullptr once the channel is closed and nothing is pending. `used`, an item
  /// the consumer is done with, goes back to the producer with the next item's take (or is freed
  /// here at the end).
  std::unique_ptr<T> Take(std::unique_ptr<T> used = nullptr) {
    using G = detail::Gate;
    const std::uint32_t s = Await(consumer_, producer_, false, [](std::uint32_t v) {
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
  template <class Ready>
  std::uint32_t Await(Wait& me, const Wait& partner, bool partner_woken, Ready ready) {
    if (const auto s = me.BeforeSleep(gate_, partner, partner_woken, ready)) return *s;
    const std::uint32_t s = gate_.Sleep(ready);
    me.AfterSleep();
    return s;
  }

  // slot_ and back_ change hands with kFull: the producer writes slot_ before setting the bit
  // and reads back_ only after seeing it cleared; the consumer moves slot_ out and writes back_
  // only while the bit is set. The gate's acquire and release order the accesses.
  detail::Gate gate_;
  std::unique_ptr<T> slot_;
  std::unique_ptr<T> back_;
  Wait producer_;
  Wait consumer_;
};

/// The end of a channel that a producer sees: put, reuse and close only.
template <class T, class Wait = detail::Patience>
class Sender {
 public:
  explicit Sender(Channel<T, Wait>& ch) : ch_(&ch) {}
  /// See Channel::Put.
  bool Put(std::unique_ptr<T> item) { return ch_->Put(std::move(item)); }
  /// See Channel::Reuse.
  std::unique_ptr<T> Reuse() { return ch_->Reuse(); }
  /// See Channel::Close.
  void Close() { ch_->Close(); }

 private:
  Channel<T, Wait>* ch_;
};

}  // namespace chan
