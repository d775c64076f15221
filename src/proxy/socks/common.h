// SOCKS5 wire steps of the inbound server (RFC 1928, no authentication).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/errors/error.h"
#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::socks {

inline constexpr std::uint8_t Version5 = 5;
inline constexpr std::uint8_t CommandConnect = 1;
inline constexpr std::uint8_t CommandBind = 2;
inline constexpr std::uint8_t CommandUDPAssociate = 3;

struct HandshakeResult {
  std::uint8_t command = 0;
  std::shared_ptr<tunnel::Address> address;
  Error err;
};

// Greeting and request; the version byte has already been read. Every offered method is
// answered with 05 00 (no authentication); VER and RSV of the request are not checked.
boost::asio::awaitable<HandshakeResult> handshake(tunnel::TcpConn& conn);
// The CONNECT reply: succeeded, bound address 0.0.0.0:0, in one write.
boost::asio::awaitable<Error> connect(tunnel::TcpConn& conn);
// The UDP ASSOCIATE reply: 05 00 00 and the encoding of `addr`, in one write.
boost::asio::awaitable<Error> associate(tunnel::TcpConn& conn, const tunnel::Address& addr);

}  // namespace ostrel::socks
