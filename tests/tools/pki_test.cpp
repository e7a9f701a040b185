/*
 * Generates certificates into temporary directories, reads them back with OpenSSL and checks that
 * they verify the way a TLS client would check them. Load turns a PEM file into an owning handle,
 * and Verify builds a fresh trust store for each question, so one check cannot influence another.
 * The first test crosses two separately generated authorities; the second follows a three-level
 * chain from root through intermediate to leaf.
 */
#include "pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace {
namespace pki_test {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Reads just the first certificate in the file; null means the file could not be opened or parsed,
// so callers assert on the result before using it.
Cert Load(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

// 0 when `leaf` chains to `ca`, through `untrusted` if need be, and carries `host`; the X509
// error code otherwise.
int Verify(X509* ca, X509* leaf, const char* host, STACK_OF(X509) * untrusted = nullptr) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so the caller still owns `ca` after the store is freed.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  // The host goes into the context's parameters, so this must follow init and precede
  // X509_verify_cert, which then checks name and chain together.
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

TEST(PkiTest, AnIntermediateSignsTheServerAndIsServedBehindIt) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tovu-pki-mid-" + std::to_string(getpid()));
  auto p = pki::Generate(root, {"localhost"}, 0, pki::Chain::kIntermediate);
  ASSERT_TRUE(p) << p.error().text;
  auto ca = Load(p->ca_cert), mid = Load(p->intermediate);
  ASSERT_TRUE(ca && mid);
  // The served file: the leaf, then the intermediate.
  std::vector<Cert> served;
  FILE* f = std::fopen(p->cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) served.emplace_back(c);
  std::fclose(f);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(X509_cmp(served[1].get(), mid.get()), 0);
  // The root alone does not reach the leaf; with the intermediate beside it, it does.
  EXPECT_EQ(Verify(ca.get(), served[0].get(), "localhost"),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push takes no reference: `mid` keeps ownership, which is why sk_X509_free, releasing only
  // the stack, is used below and not sk_X509_pop_free.
  sk_X509_push(untrusted, mid.get());
  EXPECT_EQ(Verify(ca.get(), served[0].get(), "localhost", untrusted), 0);
  sk_X509_free(untrusted);
  std::filesystem::remove_all(root);
}

}  // namespace pki_test
}  // namespace
