// HTTPS exchanges over libcurl, shared by the resolver and the service transports: one
// request per handle, its own connection (never reused), a chosen trust store, and the
// time limits of the caller.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace ostrel::doh {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How one exchange is carried.
struct Transport {
  enum class Trust {
    kRootPool,  // the built-in root pool (letsencrypt::RootPool)
    kSystem,    // the operating system's roots (plus the profile's extra test roots)
  };
  Trust trust = Trust::kRootPool;
  bool http2 = false;  // offer HTTP/2 by ALPN; HTTP/1.1 otherwise
  bool gzip = false;   // ask for a gzip-compressed response and decompress it
  // Say "Connection: close" (HTTP/1.1 only); connections are never reused either way.
  bool connection_close = false;
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // From the moment the request goes out until the response headers are in; 0 = none.
  std::chrono::milliseconds response_header_timeout{0};
  // The whole exchange, body included; 0 = none.
  std::chrono::milliseconds timeout{0};
  // Dial this address instead of resolving the URL's host ("HOST:PORT:ADDR:PORT", curl's
  // connect-to form); the certificate is still checked against the URL's host.
  std::string connect_to;
};

struct Response {
  long status = 0;
  std::string content_type;  // as sent, parameters included
  std::string body;
  long http_version = 0;   // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
  bool connected = false;  // a TCP connection was established
  Error err;
};

// One POST in flight. The handle can be run on its own (Perform) or added to a multi handle;
// Finish turns curl's outcome into a Response.
class Exchange {
 public:
  Exchange(const std::string& url, const Headers& headers, std::string body, const Transport& transport);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* Handle() const { return easy_; }
  Response Finish(CURLcode code);
  // Runs the exchange to its end on the calling thread.
  Response Perform();

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::string request_body_;
  std::string response_body_;
  char error_[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds header_timeout_{0};
  std::chrono::steady_clock::time_point start_;
  bool headers_seen_ = false;
  bool header_timed_out_ = false;
};

// Initialises libcurl once per process (safe from any thread).
void GlobalInit();

// The parts of an absolute URL that the transports need.
struct URL {
  std::string scheme;
  std::string host;      // without brackets for IPv6
  std::string port;      // the explicit port, empty when none
  std::string path;      // at least "/"
  std::string query;     // raw, without '?'
  int default_port = 0;  // the port used when `port` is empty
  Error err;

  int EffectivePort() const { return port.empty() ? default_port : std::stoi(port); }
};
URL ParseURL(const std::string& url);

// True when `host` is an IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view host);
// host, with brackets when it is an IPv6 literal.
std::string BracketHost(std::string_view host);

}  // namespace ostrel::doh
