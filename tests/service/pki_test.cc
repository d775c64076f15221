/*
 * Checks that a certificate issued by the test CA verifies against the CA certificate and matches
 * its DNS name and IP address. It also checks that it does not match an unrelated host name.
 */
#include "service/pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrel::service {
namespace {

// Parses one PEM certificate through a read-only memory BIO and returns null if parsing fails. The
// caller frees the result.
X509* Read(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

// The issued certificate verifies against the CA for its names and not for others.
TEST(CertificateAuthority, IssuedCertificateVerifiesForItsNames) {
  auto ca = CertificateAuthority::Create("test ca");
  auto leaf = ca.Issue({"node.test", "127.0.0.1"});
  X509* root = Read(ca.CertPem());
  X509* cert = Read(leaf.cert_pem);
  ASSERT_TRUE(root && cert);
  // A store holding only the CA certificate makes the chain check depend on the CA's signature
  // alone.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // `X509_check_host` returns 1 on a match and 0 on no match, so both the listed name and an
  // unlisted one are checked.
  EXPECT_EQ(X509_check_host(cert, "node.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "other.test", 0, 0, nullptr), 0);
  // The IP address is checked against the certificate's IP entries, apart from the DNS names.
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);
  X509_free(cert);
}

}  // namespace
}  // namespace ostrel::service
