// The root pool every TLS connection the client opens itself is verified against: the
// system roots plus the built-in certificates, each of them a trust anchor.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace ostrel::letsencrypt {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// A fresh pool: system roots, then the origin CA bundle, then every certificate of `pems`
// (unparsable blocks skipped). Every certificate in it is a trust anchor.
StorePtr loadCertPool(const std::vector<std::string_view>& pems);

struct CertsResult {
  std::vector<X509Ptr> certs;
  Error err;
};
// The three certificates of the origin CA bundle.
CertsResult GetCloudflareRootCA();

// The process-wide pool: the built-in certificates plus the profile's extra_roots file.
// Built once; its content never changes while the program runs.
X509_STORE* RootPool();

// Shared TLS client settings: TLS 1.2 or later, peer verification against RootPool().
// Callers set the server name per connection (SNI and host name check).
std::shared_ptr<boost::asio::ssl::context> TLSConfig();

// Puts RootPool() and the minimum version into a TLS library context owned by someone
// else (for example an HTTP client's, from its SSL context callback).
void InstallRootPool(SSL_CTX* ctx);

}  // namespace ostrel::letsencrypt
