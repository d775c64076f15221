#include "letsencrypt/cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/profile/profile.h"
#include "letsencrypt/certificates.h"

namespace ostrel::letsencrypt {

namespace {

// Adds every certificate block of `pem` to `store`; other or broken blocks are skipped.
void AddPem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (true) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      ERR_clear_error();
      // A damaged block: skip past it and try the next one.
      if (BIO_eof(bio)) break;
      continue;
    }
    X509_STORE_add_cert(store, cert);  // duplicates are ignored by the store
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

}  // namespace

CertsResult GetCloudflareRootCA() {
  CertsResult r;
  auto pem = cloudflareRootCA();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (!cert) {
        r.certs.clear();
        r.err = Error("x509: malformed certificate");
      } else {
        r.certs.emplace_back(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (r.err) break;
  }
  ERR_clear_error();
  BIO_free(bio);
  return r;
}

StorePtr loadCertPool(const std::vector<std::string_view>& pems) {
  StorePtr store(X509_STORE_new());
  X509_STORE_set_default_paths(store.get());  // the system roots; an empty pool when unavailable
  ERR_clear_error();
  auto cf = GetCloudflareRootCA();
  if (!cf.err) {
    for (auto& c : cf.certs) X509_STORE_add_cert(store.get(), c.get());
  }
  for (auto pem : pems) AddPem(store.get(), pem);
  // Every certificate in the pool, intermediate or not, serves as a trust anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

X509_STORE* RootPool() {
  static X509_STORE* pool = [] {
    std::vector<std::string_view> pems;
    for (const auto& c : certificates()) pems.push_back(c.pem);
    std::string extra;
    const auto& path = profile::Current().extra_roots;
    if (!path.empty()) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      extra = ss.str();
      pems.push_back(extra);
    }
    return loadCertPool(pems).release();
  }();
  return pool;
}

void InstallRootPool(SSL_CTX* ctx) {
  SSL_CTX_set1_cert_store(ctx, RootPool());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

std::shared_ptr<boost::asio::ssl::context> TLSConfig() {
  static std::once_flag once;
  static std::shared_ptr<boost::asio::ssl::context> shared;
  std::call_once(once, [] {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    InstallRootPool(ctx->native_handle());
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    // Resumed sessions make repeated connections to the same node cheap.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT);
    shared = std::move(ctx);
  });
  return shared;
}

}  // namespace ostrel::letsencrypt
