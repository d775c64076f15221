/*
 * Runs a certificate authority in memory with OpenSSL. Create makes a self-signed CA certificate
 * and key, and FromPem wraps existing PEM text. Issue reparses the CA PEM on each call and signs a
 * new leaf certificate with a fresh P-256 key. OpenSSL handles are held in unique_ptrs with the
 * matching free function. Each failure that Check sees becomes a runtime_error.
 */
#include "service/pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace ostrel::service {

namespace {

// Lets unique_ptr call an OpenSSL free function, so each handle is freed on every exit, throws
// included.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

// Copies the memory BIO's whole contents, which are not NUL-terminated.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return BioText(b.get());
}

std::string CertPemOf(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(b.get(), cert) == 1, "write cert");
  return BioText(b.get());
}

PKey NewKey() {
  PKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn, long days) {
  Cert cert(X509_new());
  Check(cert != nullptr, "x509");
  // Version value 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive as an ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago, so a peer whose clock is slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("OSTREL test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

CertificateAuthority CertificateAuthority::Create(const std::string& common_name) {
  PKey key = NewKey();
  Cert cert = NewCert(key.get(), common_name, 3650);
  // Issuer equals subject: the CA certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign ca");
  CertificateAuthority ca;
  ca.ca_ = {CertPemOf(cert.get()), PrivateKeyPem(key.get())};
  return ca;
}

CertificateAuthority CertificateAuthority::FromPem(std::string cert_pem, std::string key_pem) {
  CertificateAuthority ca;
  ca.ca_ = {std::move(cert_pem), std::move(key_pem)};
  return ca;
}

CertKey CertificateAuthority::Issue(const std::vector<std::string>& names) const {
  // The first name becomes the CN, so at least one name is required.
  Check(!names.empty(), "no names");
  Bio cb(BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size())));
  Cert ca_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Check(ca_cert != nullptr, "read ca cert");
  Bio kb(BIO_new_mem_buf(ca_.key_pem.data(), static_cast<int>(ca_.key_pem.size())));
  PKey ca_key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  Check(ca_key != nullptr, "read ca key");

  PKey key = NewKey();
  // Leaf certificates last 825 days; the CA lasts 3650.
  Cert cert = NewCert(key.get(), names.front(), 825);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str());
  // Refers to the CA's subject key identifier, which Create adds to the CA certificate.
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
  return {CertPemOf(cert.get()), PrivateKeyPem(key.get())};
}

void WriteFileMode(const std::string& path, const std::string& text, unsigned mode) {
  // The mode passed to open applies only when the file is created, and the umask reduces it.
  // fchmod then sets the exact mode, also for a file that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Check(fd >= 0, "open output file");
  ::fchmod(fd, mode);
  std::size_t off = 0;
  // write may write only part of the text, so the loop runs until all of it is out. A zero or
  // negative result closes the file and throws.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      Check(false, "write output file");
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace ostrel::service
