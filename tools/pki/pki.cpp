/*
 * Builds a short-lived certificate chain in memory with OpenSSL and writes it out as PEM files.
 * Generate runs top down, because each certificate needs its signer's name, key identifier and
 * private key: first the CA, then the optional intermediate, then the server certificate. MakeCert
 * produces a signed base certificate, and the role-specific extensions are added afterwards,
 * followed by a new signature. Only the server's private key reaches the disk; the CA keys are
 * freed when Generate returns.
 */
#include "pki.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace pki {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest error in the thread's OpenSSL queue, then empties the queue so that leftovers
// can't be blamed for a later failure. With nothing queued, the text stays "unknown error".
std::unexpected<tovu::Error> OpenSslFail(const std::string& what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return tovu::Fail("pki: " + what + ": " + buf);
}

// Appends one extension given in OpenSSL's configuration syntax. The context supplies the
// certificates that "hash" and "keyid" draw on; for a self-signed certificate both are the same
// object.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the original is freed here whether or not it succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` makes the certificate self-signed, and `issuer_key` must then be the private
// half of `key`.
tovu::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                            EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) return OpenSslFail("X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  // Must come before the extensions: the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Comes before the authority identifier, which copies the signer's subject identifier; when
  // self-signed, that is the one added here.
  if (!AddExt(cert.get(), signer, NID_subject_key_identifier, "hash")) return OpenSslFail("ski");
  if (!AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always"))
    return OpenSslFail("aki");
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslFail("sign");
  return cert;
}

// Writes `certs` in order, or else `key`.
tovu::Result<void> WritePem(const std::filesystem::path& path, std::vector<X509*> certs,
                            EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) return tovu::Fail("pki: cannot write " + path.string());
  bool ok = true;
  for (X509* cert : certs) ok = ok && PEM_write_X509(f.get(), cert) == 1;
  if (certs.empty()) {
    ok = PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  if (!ok) return OpenSslFail("write " + path.string());
  return {};
}

// Turns a certificate from MakeCert into a CA. The signature covers the extensions, so signing
// again has to be the last step.
bool MakeCa(X509* cert, X509* signer, EVP_PKEY* signer_key, const char* constraints) {
  return AddExt(cert, signer, NID_basic_constraints, constraints) &&
         AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         X509_sign(cert, signer_key, EVP_sha256()) != 0;
}

}  // namespace

tovu::Result<Paths> Generate(const std::filesystem::path& dir,
                             const std::vector<std::string>& names, unsigned server_rsa_bits,
                             Chain chain) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tovu::Fail("pki: cannot create " + dir.string() + ": " + ec.message());

  Key ca_key(EVP_EC_gen("P-256"));
  Key key(server_rsa_bits != 0 ? EVP_RSA_gen(server_rsa_bits) : EVP_EC_gen("P-256"));
  if (!ca_key || !key) return OpenSslFail("key generation");

  // Serials from the clock keep two CAs made in one test run from looking alike.
  const long serial =
      static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
  auto ca = MakeCert(ca_key.get(), "tovu-status test CA", nullptr, ca_key.get(), serial);
  if (!ca) return std::unexpected(ca.error());
  if (!MakeCa(ca->get(), ca->get(), ca_key.get(), "critical,CA:TRUE")) {
    return OpenSslFail("CA extensions");
  }
  // The server's signer: the CA, or an intermediate that it signs.
  Key mid_key;
  Cert mid;
  if (chain == Chain::kIntermediate) {
    mid_key.reset(EVP_EC_gen("P-256"));
    if (!mid_key) return OpenSslFail("key generation");
    auto made = MakeCert(mid_key.get(), "tovu-status test intermediate CA", ca->get(), ca_key.get(),
                         serial + 2);
    if (!made) return std::unexpected(made.error());
    mid = std::move(*made);
    // With pathlen:0 the intermediate may sign server certificates but no further CA below it.
    if (!MakeCa(mid.get(), ca->get(), ca_key.get(), "critical,CA:TRUE,pathlen:0")) {
      return OpenSslFail("intermediate CA extensions");
    }
  }
  // Borrowed pointers: `ca`, `mid` and their keys keep ownership until the function returns.
  X509* signer = mid ? mid.get() : ca->get();
  EVP_PKEY* signer_key = mid ? mid_key.get() : ca_key.get();

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    const bool ip =
        n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  auto leaf =
      MakeCert(key.get(), names.empty() ? "server" : names.front(), signer, signer_key, serial + 1);
  if (!leaf) return std::unexpected(leaf.error());
  // Without names the alternative name extension is left out. The final signature replaces
  // MakeCert's, which does not cover these additions.
  if ((!san.empty() && !AddExt(leaf->get(), signer, NID_subject_alt_name, san)) ||
      !AddExt(leaf->get(), signer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(leaf->get(), signer, NID_ext_key_usage, "serverAuth") ||
      X509_sign(leaf->get(), signer_key, EVP_sha256()) == 0)
    return OpenSslFail("server certificate extensions");

  // Every certificate is complete by now, so a failure while building them leaves existing PEM
  // files untouched; a failed write can leave a mix of old and new.
  Paths paths{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The server's own certificate has to come first in the chain file, with its signer after it.
  std::vector<X509*> served = {leaf->get()};
  if (mid) {
    paths.intermediate = dir / "intermediate.pem";
    served.push_back(mid.get());
    if (auto r = WritePem(paths.intermediate, {mid.get()}, nullptr); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = WritePem(paths.ca_cert, {ca->get()}, nullptr); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = WritePem(paths.cert, served, nullptr); !r) return std::unexpected(r.error());
  if (auto r = WritePem(paths.key, {}, key.get()); !r) return std::unexpected(r.error());
  std::filesystem::permissions(
      paths.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return paths;
}

}  // namespace pki
