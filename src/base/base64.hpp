#pragma once
// Base64 (RFC 4648, with padding), for the handshake key and proxy credentials.

#include <string>
#include <string_view>

namespace tovu {

/// `bytes` in base64.
std::string Base64(std::string_view bytes);

}  // namespace tovu
