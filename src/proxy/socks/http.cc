#include "proxy/socks/http.h"

namespace ostrel::socks {

// The HTTP inbound is not served yet: every HTTP client is turned away.
boost::asio::awaitable<HttpAcceptResult> HttpOnceAccept(std::uint8_t first, boost::asio::ip::tcp::socket& conn) {
  co_return HttpAcceptResult{nullptr, {}, Error("http proxy not supported")};
}

}  // namespace ostrel::socks
