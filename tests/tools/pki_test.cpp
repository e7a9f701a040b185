#include "pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {
namespace pki_test {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert Load(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

// 0 when `leaf` chains to `ca` and carries `host`; the X509 error code otherwise.
int Verify(X509* ca, X509* leaf, const char* host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return err;
}

TEST(PkiTest, ServerCertificateChainsToItsOwnCaOnlyAndCarriesItsNames) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tovu-pki-" + std::to_string(getpid()));
  auto a = pki::Generate(root / "a", {"localhost", "127.0.0.1", "status.test"});
  auto b = pki::Generate(root / "b", {"localhost"});
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;

  auto ca_a = Load(a->ca_cert), leaf_a = Load(a->cert), ca_b = Load(b->ca_cert);
  ASSERT_TRUE(ca_a && leaf_a && ca_b);
  EXPECT_EQ(Verify(ca_a.get(), leaf_a.get(), "status.test"), 0);
  EXPECT_EQ(Verify(ca_a.get(), leaf_a.get(), "localhost"), 0);
  EXPECT_EQ(Verify(ca_a.get(), leaf_a.get(), "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_NE(Verify(ca_b.get(), leaf_a.get(), "localhost"), 0);
  EXPECT_TRUE(std::filesystem::exists(a->key));
  std::filesystem::remove_all(root);
}

}  // namespace pki_test
}  // namespace
