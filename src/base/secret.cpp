#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace tovu {

void Cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.Wipe();
  }
  return *this;
}

void Secret::Wipe() noexcept {
  // The whole capacity: a short string lives inside the object, a long one in a block that may
  // hold more than the current text.
  Cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

}  // namespace tovu
