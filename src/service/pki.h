// A small certificate authority for loopback test and demo deployments: makes a CA and
// issues server certificates for host names and IP addresses. Keys are ECDSA P-256.
#pragma once

#include <string>
#include <vector>

namespace ostrel::service {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

class CertificateAuthority {
 public:
  // A fresh self-signed CA named `common_name`. Throws on OpenSSL failure.
  static CertificateAuthority Create(const std::string& common_name);
  // Loads a CA from PEM text.
  static CertificateAuthority FromPem(std::string cert_pem, std::string key_pem);

  // A server certificate for `names` (DNS names or IP literals, first one is the subject CN).
  CertKey Issue(const std::vector<std::string>& names) const;

  const std::string& CertPem() const { return ca_.cert_pem; }
  const std::string& KeyPem() const { return ca_.key_pem; }

 private:
  CertKey ca_;
};

// Writes `text` to `path` with the given mode (0600 for keys). Throws on failure.
void WriteFileMode(const std::string& path, const std::string& text, unsigned mode);

}  // namespace ostrel::service
