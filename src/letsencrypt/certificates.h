// The built-in certificates: 37 named PEM entries in pool order, and the three-certificate
// origin CA bundle.
#pragma once

#include <string_view>
#include <vector>

namespace ostrel::letsencrypt {

struct NamedPem {
  std::string_view name;
  std::string_view pem;
};

// The 37 entries, in the order the pool is built from.
const std::vector<NamedPem>& certificates();

// The bundle of three self-signed origin CA certificates.
std::string_view cloudflareRootCA();

}  // namespace ostrel::letsencrypt
