/*
 * Builds and runs single libcurl POST exchanges, plus a few URL helpers. The Exchange constructor
 * sets every option on a fresh easy handle. Its static callbacks collect the body, note the first
 * header and enforce the response-header limit. Finish turns curl's result code into a Response.
 * The callbacks get the Exchange itself as user data, so an Exchange must stay at one address
 * until its transfer ends, which is why copying is deleted. Trust is chosen per handle by an
 * SSL-context callback that installs either the built-in root pool or the process-wide system
 * store.
 */
#include "common/doh/http.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/profile/profile.h"
#include "letsencrypt/cert.h"

namespace ostrel::doh {

namespace {

// The operating system's roots, plus the profile's extra roots (loopback test CAs). Built
// once; unlike the built-in pool, only self-signed roots anchor a chain here.
X509_STORE* systemStore() {
  // Built inside a function-local static, so it runs once even with concurrent first callers, and
  // the store lives for the whole process. The profile is read at that moment, so a later profile
  // change does not alter the extra roots.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    const auto& path = profile::Current().extra_roots;
    if (!path.empty()) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string pem = ss.str();
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      // Reads certificates one after another until the data runs out. The store takes its own
      // reference to each one, so the local copy is freed right away.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(s, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    // Reaching the end of the PEM data, or finding no default paths, leaves entries on this
    // thread's OpenSSL error queue. Clearing them stops a stale error from being blamed on a
    // later, unrelated TLS call.
    ERR_clear_error();
    return s;
  }();
  return store;
}

CURLcode installRootPool(CURL*, void* ssl_ctx, void*) {
  letsencrypt::InstallRootPool(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

CURLcode installSystemStore(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The set1 form adds a reference, so each SSL context shares the one static store instead of
  // taking ownership of it.
  SSL_CTX_set1_cert_store(ctx, systemStore());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // Both Exchange and ParseURL call this before touching curl, so libcurl is initialised before
  // its first use on any thread.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Exchange::Exchange(const std::string& url, const Headers& headers, std::string body, const Transport& transport)
    : request_body_(std::move(body)), header_timeout_(transport.response_header_timeout) {
  GlobalInit();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is needed when several threads run
  // transfers at once.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  // curl reads the body from this pointer while the transfer runs, so the body is held in a member
  // rather than in the caller's string.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, transport.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // One request per connection: nothing is kept for later use.
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  if (transport.gzip) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
  if (transport.timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(transport.timeout.count()));
  }

  // Trust: the handle's own CA file and directory are switched off, so the store installed
  // by the callback is exactly the one chosen here (and nothing is loaded per connection).
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  // With this option, a certificate in the store only ends a chain when it is a self-signed root,
  // not when it is an intermediate.
  curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION,
                   transport.trust == Transport::Trust::kRootPool ? installRootPool : installSystemStore);
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

  if (!transport.connect_to.empty()) {
    // The list is kept in a member because curl uses it during the transfer; the destructor frees
    // it.
    connect_to_ = curl_slist_append(nullptr, transport.connect_to.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
  }

  // Headers are sent as given; curl's own Accept and Expect are left out unless set here.
  bool accept = false;
  for (const auto& [name, value] : headers) {
    if (curl_strequal(name.c_str(), "Accept")) accept = true;
    // curl's syntax sends "Name;" as a header with an empty value, whereas "Name:" would remove
    // that header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // A bare "Accept:" removes curl's default Accept header, and "Expect:" stops the 100-continue
  // wait on POST bodies.
  if (!accept) headers_ = curl_slist_append(headers_, "Accept:");
  headers_ = curl_slist_append(headers_, "Expect:");
  // HTTP/2 forbids connection-specific headers, so this is only added for HTTP/1.1.
  if (transport.connection_close && !transport.http2) headers_ = curl_slist_append(headers_, "Connection: close");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  if (header_timeout_.count() > 0) {
    // The progress callback only runs when progress reporting is switched on, so this is done only
    // when a header limit is set.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }
  start_ = std::chrono::steady_clock::now();
}

Exchange::~Exchange() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
  curl_slist_free_all(connect_to_);
}

size_t Exchange::onBody(char* data, size_t size, size_t n, void* self) {
  static_cast<Exchange*>(self)->response_body_.append(data, size * n);
  return size * n;
}

size_t Exchange::onHeader(char*, size_t size, size_t n, void* self) {
  static_cast<Exchange*>(self)->headers_seen_ = true;
  return size * n;
}

int Exchange::onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Exchange*>(p);
  // Once any header line has arrived, the limit no longer applies and the body may take as long as
  // the overall timeout allows.
  if (self->headers_seen_) return 0;
  curl_off_t sent_at = 0;  // microseconds from the start until the request went out
  curl_easy_getinfo(self->easy_, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
  // Zero means the request has not gone out yet; the TCP connect and TLS handshake are covered by
  // the connect timeout instead.
  if (sent_at <= 0) return 0;
  // For example, a request sent 40,000 µs after the start with a 5 s limit gets a deadline of
  // start plus 5.04 s.
  auto deadline = self->start_ + std::chrono::microseconds(sent_at) + self->header_timeout_;
  if (std::chrono::steady_clock::now() < deadline) return 0;
  self->header_timed_out_ = true;
  // A non-zero return aborts the transfer. The flag lets Finish report a header timeout instead of
  // curl's generic "aborted by callback" text.
  return 1;
}

Response Exchange::Finish(CURLcode code) {
  Response r;
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
  // This is true even when the exchange failed later. A connection that was made shows the failure
  // happened after the TCP connect.
  r.connected = connect_time > 0;
  if (code != CURLE_OK) {
    if (header_timed_out_) {
      r.err = Error("timeout awaiting response headers");
    } else {
      std::string text = curl_easy_strerror(code);
      // The error buffer often holds a more specific detail than the general text for the code,
      // and it is appended only when curl filled it in.
      if (error_[0]) text += ": " + std::string(error_);
      r.err = Error(text);
    }
    return r;
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.content_type = ct;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &r.http_version);
  r.body = std::move(response_body_);
  return r;
}

Response Exchange::Perform() { return Finish(curl_easy_perform(easy_)); }

URL ParseURL(const std::string& url) {
  GlobalInit();
  URL u;
  CURLU* h = curl_url();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    u.err = Error(curl_url_strerror(rc));
    curl_url_cleanup(h);
    return u;
  }
  auto part = [&](CURLUPart what, unsigned flags = 0) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(h, what, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  u.scheme = part(CURLUPART_SCHEME);
  u.host = part(CURLUPART_HOST);
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = part(CURLUPART_PORT);
  std::string def = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  u.default_port = def.empty() ? 0 : std::stoi(def);
  u.path = part(CURLUPART_PATH);
  if (u.path.empty()) u.path.assign(1, '/');
  u.query = part(CURLUPART_QUERY);
  curl_url_cleanup(h);
  return u;
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  // inet_pton returns 1 only for a complete, valid address. The 16-byte buffer is large enough for
  // either address family.
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string BracketHost(std::string_view host) {
  std::string s;
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) s.push_back('[');
  s.append(host);
  if (v6) s.push_back(']');
  return s;
}

}  // namespace ostrel::doh
