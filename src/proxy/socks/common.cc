/*
 * SOCKS5 server steps on an accepted connection: handshake reads the method count and methods,
 * answers "no authentication", then reads VER, CMD and RSV and the target address. connect and
 * associate each send one reply. Read failures come back wrapped with a message naming the step.
 */
#include "proxy/socks/common.h"

#include <boost/asio/buffer.hpp>

namespace ostrel::socks {

namespace asio = boost::asio;

namespace {
Error wrap(std::string_view format, const Error& err) { return Error::Wrap(proxy::Sprintf(format, err), err); }
}  // namespace

asio::awaitable<HandshakeResult> handshake(tunnel::TcpConn& conn) {
  std::uint8_t buf[256];
  HandshakeResult r;
  if (auto err = co_await conn.ReadFull(asio::buffer(buf, 1))) {
    r.err = wrap("failed to read NMETHODS %v", err);
    co_return r;
  }
  // The count is one byte, at most 255, so it fits the 256-byte buffer; a zero count reads
  // nothing.
  if (auto err = co_await conn.ReadFull(asio::buffer(buf, buf[0]))) {
    r.err = wrap("socks failed to read methods %v", err);
    co_return r;
  }
  static constexpr std::uint8_t kNoAuth[2] = {Version5, 0};
  if (auto w = co_await conn.Write(asio::buffer(kNoAuth)); w.err) {
    r.err = wrap("failed to respond auth %v", w.err);
    co_return r;
  }
  if (auto err = co_await conn.ReadFull(asio::buffer(buf, 3))) {
    r.err = wrap("failed to read command %v", err);
    co_return r;
  }
  // buf[1] is CMD; buf[0] (VER) and buf[2] (RSV) are ignored.
  r.command = buf[1];
  auto address = std::make_shared<tunnel::Address>();
  if (auto err = co_await address->ReadFrom(conn)) {
    r.err = err;
    co_return r;
  }
  r.address = std::move(address);
  co_return r;
}

asio::awaitable<Error> connect(tunnel::TcpConn& conn) {
  static constexpr std::uint8_t kSucceeded[10] = {Version5, 0, 0, tunnel::AtypIPv4, 0, 0, 0, 0, 0, 0};
  auto w = co_await conn.Write(asio::buffer(kSucceeded));
  co_return w.err;
}

asio::awaitable<Error> associate(tunnel::TcpConn& conn, const tunnel::Address& addr) {
  // VER, REP 0 (succeeded) and RSV, followed by the address encoding.
  std::string reply{char(Version5), 0, 0};
  if (auto err = addr.WriteTo(reply)) co_return err;
  auto w = co_await conn.Write(asio::buffer(reply));
  co_return w.err;
}

}  // namespace ostrel::socks
