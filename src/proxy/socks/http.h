// The HTTP proxy side of the inbound server: a connection whose first byte is not 5.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::socks {

struct HttpAcceptResult {
  std::shared_ptr<tunnel::Address> address;  // the target
  std::string payload;                       // the first request rebuilt for the target
  Error err;
};

// Reads the client's first HTTP request; `first` is its first byte, already consumed from
// `conn`. Answers CONNECT itself. Runs on the connection's executor; never closes `conn`.
boost::asio::awaitable<HttpAcceptResult> HttpOnceAccept(std::uint8_t first, boost::asio::ip::tcp::socket& conn);

}  // namespace ostrel::socks
