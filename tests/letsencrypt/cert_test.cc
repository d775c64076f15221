/*
 * Checks the built-in root certificate list and the helpers that turn PEM strings into an OpenSSL
 * trust store and a shared client TLS context. Read parses one PEM certificate. Verify runs a
 * chain check against a store and returns X509_V_OK or the verifier's error code, so each test can
 * assert the exact reason. Each test that needs signed certificates creates its own
 * CertificateAuthority.
 */
#include "letsencrypt/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "letsencrypt/certificates.h"
#include "service/pki.h"

namespace ostrel::letsencrypt {
namespace {

X509Ptr Read(std::string_view pem) {
  // The BIO reads straight from the view's memory; it is freed after parsing, and a parse failure
  // leaves the X509Ptr null.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return x;
}

int Verify(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No untrusted chain is passed, so verification succeeds only if the store itself holds the
  // issuer or the certificate.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  // X509_verify_cert returns 1 on success; any other result is mapped to the recorded error code.
  return ok == 1 ? X509_V_OK : err;
}

TEST(Certificates, BuiltInEntriesParseInPoolOrder) {
  const auto& list = certificates();
  // The count and the positions of index 33 and both ends are pinned, so any reordering or change
  // in the list fails here.
  ASSERT_EQ(list.size(), 37u);
  EXPECT_EQ(list.front().name, "isrgrootx1");
  EXPECT_EQ(list[33].name, "isrgrootocspx1");
  EXPECT_EQ(list.back().name, "customCertRoot");
  for (const auto& e : list) EXPECT_TRUE(Read(e.pem)) << e.name;
  auto cf = GetCloudflareRootCA();
  EXPECT_FALSE(cf.err);
  EXPECT_EQ(cf.certs.size(), 3u);
}

TEST(Pool, EveryPoolCertificateIsAnAnchor) {
  auto ca = service::CertificateAuthority::Create("pool test ca");
  auto leaf = ca.Issue({"node.test"});
  auto cert = Read(leaf.cert_pem);

  auto without = loadCertPool({});
  // An empty pool has no anchor, so verification of any certificate fails.
  EXPECT_NE(Verify(without.get(), cert.get()), X509_V_OK);

  auto with_ca = loadCertPool({ca.CertPem()});
  EXPECT_EQ(Verify(with_ca.get(), cert.get()), X509_V_OK);

  // The leaf alone in the pool anchors itself: no chain to a self-signed root is needed.
  auto with_leaf = loadCertPool({leaf.cert_pem});
  EXPECT_EQ(Verify(with_leaf.get(), cert.get()), X509_V_OK);
}

TEST(Pool, ExpiredAnchorDoesNotValidate) {
  std::string_view x3;
  for (const auto& e : certificates()) {
    if (e.name == "letsencryptauthorityx3") x3 = e.pem;
  }
  auto pool = loadCertPool({x3});
  auto cert = Read(x3);
  // Being in the pool does not exempt an anchor from its validity dates: the expired entry fails
  // with the expiry error even when it anchors itself.
  EXPECT_EQ(Verify(pool.get(), cert.get()), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(Pool, UnparsableBlocksAreSkipped) {
  auto ca = service::CertificateAuthority::Create("skip test ca");
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The broken block comes first, which shows that a parse failure does not stop later blocks from
  // loading.
  auto pool = loadCertPool({broken, ca.CertPem()});
  auto cert = Read(ca.Issue({"x.test"}).cert_pem);
  EXPECT_EQ(Verify(pool.get(), cert.get()), X509_V_OK);
}

TEST(TLSConfig, SharedClientContextRequiresTls12) {
  auto a = TLSConfig();
  auto b = TLSConfig();
  // Two calls return the same pointer, so one context is built and shared.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(a->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(a->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

}  // namespace
}  // namespace ostrel::letsencrypt
