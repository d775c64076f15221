// Dialling a node: TCP then a verified TLS handshake, and wrapping the node connection as a
// Trojan stream session (CONNECT) or packet session (UDP ASSOCIATE).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/trojan/common.h"
#include "proxy/trojan/conn.h"
#include "proxy/trojan/packet.h"
#include "proxy/trojan/tls.h"

namespace ostrel::trojan {

struct DialResult {
  std::unique_ptr<TLSConn> conn;
  Error err;
};

// Connects to `address` ("host:port"; an IPv6 host in square brackets) and completes a TLS
// client handshake with `serverName` as SNI and checked name, peer verification on, against
// `tlsCfg` (shared by all connections; never changed here). The connect and the handshake
// together are limited to `timeout`. Runs on the calling coroutine's executor. `network` is
// "tcp", "tcp4" or "tcp6".
asio::awaitable<DialResult> Dial(std::string network, std::string address, std::string serverName,
                                 std::chrono::nanoseconds timeout, std::shared_ptr<asio::ssl::context> tlsCfg);

struct ConnResult {
  std::unique_ptr<OutboundConn> conn;
  Error err;
};

// A stream session to `addr` ("host:port") over `conn`; nothing is sent until the first
// Write. When `addr` is unusable the ResolveAddr error is returned and `conn` is closed.
ConnResult DialConn(std::string hash, std::string_view addr, std::unique_ptr<tunnel::Conn> conn);

// A packet session over `conn`; nothing is sent until the first datagram.
std::unique_ptr<PacketConn> DialPacket(std::string hash, std::unique_ptr<tunnel::Conn> conn);

}  // namespace ostrel::trojan
