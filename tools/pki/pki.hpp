#pragma once
// A fresh certificate authority and a server certificate signed by it, made on the spot, so that
// tests and the demo never depend on committed keys that can leak or expire.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pki {

/// Where Generate wrote its PEM files.
struct Paths {
  std::filesystem::path ca_cert;  ///< The CA certificate: the root to trust.
  std::filesystem::path cert;     ///< The server certificate, signed by the CA.
  std::filesystem::path key;      ///< The server's private key.
};

/// Writes a new CA and a server certificate for `names` (DNS names or IP literals) into `dir`,
/// which is created if needed. Both are valid from a day ago for thirty days. The keys are
/// P-256, or for the server an RSA key of `server_rsa_bits` bits when that is not 0.
tovu::Result<Paths> Generate(const std::filesystem::path& dir,
                             const std::vector<std::string>& names, unsigned server_rsa_bits = 0);

}  // namespace pki
