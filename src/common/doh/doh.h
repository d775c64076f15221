// DNS over HTTPS for the service's API hosts: one A query raced over every configured
// endpoint (RFC 8484 POST), the first usable answer kept for five minutes; an HTTPS client
// whose connections are dialled to addresses found this way; and the secondary-host
// transport. Every call blocks its calling thread and is safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/doh/cache.h"
#include "common/doh/http.h"
#include "common/errors/error.h"

namespace ostrel::doh {

// Limit of one look-up over all endpoints.
inline constexpr std::chrono::seconds defaultTimeout{5};
inline constexpr std::chrono::seconds IdleConnTimeout{5};
inline constexpr std::chrono::seconds TLSHandshakeTimeout{5};
inline constexpr std::chrono::seconds ResponseHeaderTimeout{5};
inline constexpr std::chrono::seconds ExpectContinueTimeout{1};

struct LookupResult {
  std::vector<std::string> ips;  // IPv4 addresses in dotted text, in answer order
  Error err;
};

struct BytesResult {
  std::string body;
  Error err;
};

// The addresses of `name`: from the process cache when alive, else from the endpoints of
// the profile (doh_endpoints); a success is cached for 300 s, a failure is not.
LookupResult Lookup(const std::string& name);

// The wire-format A/IN query for "name." with a random ID and recursion desired.
BytesResult NewRawQuery(const std::string& name);

// One endpoint's raw answer to `payload`, within `limit`.
BytesResult exchangeHTTPS(const std::string& payload, const std::string& endpoint, std::chrono::milliseconds limit);
// One endpoint's A addresses for `payload`, within `limit`.
LookupResult providerLookup(const std::string& payload, const std::string& endpoint, std::chrono::milliseconds limit);
// Races `endpoints` for `name`: the first usable answer wins and every other exchange is
// dropped at once; with no usable answer the call fails when `limit` has passed.
LookupResult lookup(const std::string& name, const std::vector<std::string>& endpoints,
                    std::chrono::milliseconds limit = defaultTimeout);

// An HTTPS client for the service's hosts. Each connection goes to an address that Lookup
// returns for the URL's host (one picked at random; an address literal is dialled as it
// is), falling back to the system resolver when the look-up or the TCP connection fails;
// the certificate is verified against the URL's host name with the built-in root pool.
class Client {
 public:
  // POSTs `body` to `url` with `headers` and reads the whole response.
  Response Post(const std::string& url, const Headers& headers, const std::string& body) const;

  Transport transport;
};

// A new client: TLS 1.2 or later with the root pool, HTTP/1.1, no keep-alive, 5 s for
// connect and handshake, 5 s for the response headers, no overall limit, gzip accepted.
Client CreateClient();

// The secondary-host transport: resolves the URL's host by Lookup, sends the POST to the
// first address (the Host header carries it) while the TLS handshake names and verifies the
// host name, HTTP/2 where offered, all within 5 s. Status 200 gives the body; any other
// status the error "404 Not Found!, <status>".
BytesResult Post(const std::string& endpoint, const std::string& data);
// Post with another overall limit.
BytesResult post(const std::string& endpoint, const std::string& data, std::chrono::milliseconds limit);

// The error of a non-200 answer from a service host.
Error StatusError(long status);

}  // namespace ostrel::doh
