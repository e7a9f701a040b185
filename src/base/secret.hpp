#pragma once
// Secrets in memory: text whose bytes are overwritten before the memory that held them is given
// back, so that neither a freed block, a moved-from object nor a spent buffer keeps a copy.

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovu {

/// Overwrites `size` bytes at `data` in a way the compiler cannot drop (OPENSSL_cleanse).
void Cleanse(void* data, std::size_t size) noexcept;

/// An allocator that overwrites each block before it frees it: a growing string leaves no copy
/// of its old contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

/// The bytes of a secret while it is being built.
using SecretBuffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// A secret text, such as an access token. Every place that held its bytes is overwritten: the
/// old blocks when it grows, the source when it is moved from, all of it when it is destroyed or
/// wiped.
class Secret {
 public:
  Secret() = default;
  /// A copy of `text`; the caller still owns (and must wipe) the original. Explicit, so that no
  /// text turns into a secret unseen and leaves an unwiped original behind.
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  explicit Secret(const S& text) : bytes_(std::string_view(text)) {}
  /// Takes over `bytes` without a copy.
  explicit Secret(SecretBuffer&& bytes) noexcept : bytes_(std::move(bytes)) {
    Cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Wipe(); }

  std::string_view view() const { return bytes_; }
  operator std::string_view() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  /// Adds `text` at the end.
  void Append(std::string_view text) { bytes_.append(text); }

  /// Overwrites the secret and leaves it empty.
  void Wipe() noexcept;

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

 private:
  SecretBuffer bytes_;
};

}  // namespace tovu
