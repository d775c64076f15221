// One accepted stream connection of the inbound server: the client's TCP connection, its
// target and the bytes the relay must send to the target first.
#pragma once

#include <memory>
#include <string>

#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::socks {

namespace asio = boost::asio;

class Conn final : public tunnel::TcpConn {
 public:
  explicit Conn(asio::ip::tcp::socket socket) : TcpConn(std::move(socket)) {}

  // Bytes for the target before anything else: the rebuilt first HTTP request; empty for
  // SOCKS5 connections.
  const std::string& Payload() const noexcept { return payload_; }
  void SetPayload(std::string p) { payload_ = std::move(p); }
  // Never set by this server.
  std::string Hash() const override { return hash_; }

 private:
  std::string hash_;
  std::string payload_;
};

}  // namespace ostrel::socks
