/*
 * Sends one POST through a DoH-backed client and reduces the reply to its body or an error. Post
 * is Do with an empty token, so it adds no Authorization header.
 */
#include "common/request/request.h"

namespace ostrel::request {

namespace {
constexpr const char* kUserAgent108 =
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:108.0) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.0.0 Safari/537.36";
}  // namespace

Result Do(const std::string& uri, const std::string& token, const std::string& data) {
  // A new client is created on each call, so nothing is kept between requests.
  auto client = doh::CreateClient();
  doh::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", token);
  headers.emplace_back("Content-Type", "text/plain");
  headers.emplace_back("User-Agent", kUserAgent108);
  auto r = client.Post(uri, headers, data);
  if (r.err) return {{}, r.err};
  // Any status other than 200 gives no body, including other 2xx codes such as 204.
  if (r.status != 200) return {{}, doh::StatusError(r.status)};
  return {std::move(r.body), {}};
}

Result Post(const std::string& endpoint, const std::string& data) { return Do(endpoint, "", data); }

}  // namespace ostrel::request
