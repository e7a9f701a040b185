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
  /// The server certificate, signed by the CA or by the intermediate, which follows it then.
  std::filesystem::path cert;
  std::filesystem::path key;  ///< The server's private key.
  /// The intermediate CA's certificate alone; empty without one.
  std::filesystem::path intermediate{};
};

/// Who signs the server certificate.
enum class Chain {
  kDirect,        ///< The CA itself.
  kIntermediate,  ///< An intermediate CA that the CA signs, as real chains have it.
};

/// Writes a new CA and a server certificate for `names` (DNS names or IP literals) into `dir`,
/// which is created if needed. All are valid from a day ago for thirty days. The keys are
/// P-256, or for the server an RSA key of `server_rsa_bits` bits when that is not 0.
tovu::Result<Paths> Generate(const std::filesystem::path& dir,
                             const std::vector<std::string>& names, unsigned server_rsa_bits = 0,
                             Chain chain = Chain::kDirect);

}  // namespace pki
