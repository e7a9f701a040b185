#pragma once
// An unbuffered channel (a rendezvous) between one producer thread and one consumer thread.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace chan {

/// A put waits until the consumer has taken the item. The producer closes the channel once;
/// a take reports the end only when no item is pending, so every item put is taken first.
template <class T>
class Channel {
 public:
  /// Hands `item` (never null) to the consumer and waits until it has been taken.
  /// False, with the item dropped, if the channel is already closed.
  bool Put(std::unique_ptr<T> item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    slot_ = std::move(item);
    cv_.notify_all();
    cv_.wait(lock, [this] { return slot_ == nullptr; });
    return true;
  }

  /// The next item, or nullptr once the channel is closed and nothing is pending.
  std::unique_ptr<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_ != nullptr || closed_; });
    if (slot_ == nullptr) return nullptr;
    auto item = std::move(slot_);
    slot_ = nullptr;
    cv_.notify_all();
    return item;
  }

  /// Ends the stream; takes report the end once nothing is pending. Called once, by the producer.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<T> slot_;
  bool closed_ = false;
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
