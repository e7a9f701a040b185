#pragma once
// The rendezvous as it first stood, on a mutex and a condition variable: kept as the
// reference that BM_ChannelHandover is measured against.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cvchan {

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

}  // namespace cvchan
