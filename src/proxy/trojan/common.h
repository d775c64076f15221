// Shared pieces of the Trojan protocol: the line break, the password hash and the reader that
// takes exact byte counts off a stream connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proxy/tunnel/conn.h"

namespace ostrel::trojan {

namespace asio = boost::asio;

inline constexpr std::string_view CRLF = "\r\n";
// The largest datagram accepted from a node.
inline constexpr std::size_t MaxPacketSize = 8192;

// The SHA-224 digest of `password` as 56 lower-case hex characters.
std::string Sha224(std::string_view password);

// Reads exactly buf.size() bytes from `conn`: "EOF" when the stream ends before the first
// byte, "unexpected EOF" when it ends inside; other errors as the connection reports them.
asio::awaitable<Error> ReadFull(tunnel::Conn& conn, asio::mutable_buffer buf);

// ExactReader over any stream connection.
class ConnReader final : public tunnel::ExactReader {
 public:
  explicit ConnReader(tunnel::Conn& conn) : conn_(conn) {}
  asio::awaitable<Error> ReadFull(asio::mutable_buffer buf) override { return trojan::ReadFull(conn_, buf); }

 private:
  tunnel::Conn& conn_;
};

}  // namespace ostrel::trojan
