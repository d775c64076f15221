// Loopback peers for network tests: TCP and UDP echo servers, and TLS contexts around a test CA.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "service/pki.h"

namespace ostrel::testutil {

namespace asio = boost::asio;

// Plain "address:port" with no brackets, so an IPv6 address would be ambiguous here. The peers
// below only bind 127.0.0.1.
inline std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Echoes every TCP connection's bytes back; ends its sending side when the client does.
class TcpEcho {
 public:
  // Binding port 0 lets the OS pick a free loopback port, which Address reports. Loop gets its own
  // shared pointer, so the acceptor outlives this object while an accept is pending.
  explicit TcpEcho(asio::any_io_executor ex)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, Loop(acceptor_), asio::detached);
  }
  // The close is posted to the acceptor's executor so that it runs there, not concurrently from
  // the destroying thread. The pending accept then fails and Loop returns. The lambda's pointer
  // copy keeps the acceptor alive until that happens.
  ~TcpEcho() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  std::string Address() const { return EndpointText(acceptor_->local_endpoint()); }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    for (;;) {
      // as_tuple hands errors back as values rather than exceptions, which would go nowhere in a
      // detached coroutine. Any accept error, including the one caused by the destructor's close,
      // ends the loop.
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own detached coroutine, so one slow client does not hold up
      // accepting the next.
      asio::co_spawn(acceptor->get_executor(), Echo(std::move(sock)), asio::detached);
    }
  }
  // Each connection has its own 64 KiB buffer. The bytes read are written back before the read
  // error is checked, so data that comes with an end or an error is still echoed.
  static asio::awaitable<void> Echo(asio::ip::tcp::socket sock) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, w] =
            co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      // End of stream or a read error half-closes the sending side, so the client reads an end
      // after all echoed bytes. A failed write returns without this shutdown.
      if (ec) {
        boost::system::error_code ignored;
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// Sends every datagram back to its sender.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex)
      : socket_(std::make_shared<asio::ip::udp::socket>(
            ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, Loop(socket_), asio::detached);
  }
  ~UdpEcho() {
    asio::post(socket_->get_executor(), [s = socket_] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
  unsigned short Port() const { return socket_->local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  // One buffer and one sender endpoint serve every datagram. This is safe because each datagram is
  // sent back before the next receive starts. Send errors are ignored; only a receive error, such
  // as the destructor's close, stops the loop.
  static asio::awaitable<void> Loop(std::shared_ptr<asio::ip::udp::socket> s) {
    std::vector<char> buf(65536);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<asio::ip::udp::socket> socket_;
};

// A client context trusting only `caPem`: TLS 1.2 or later, peer verification on.
inline std::shared_ptr<asio::ssl::context> ClientContext(const std::string& caPem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // This rejects servers that only offer versions below TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Only this CA is added and no default paths are loaded, so peers must chain to `caPem`.
  ctx->add_certificate_authority(asio::buffer(caPem));
  return ctx;
}

// A server context with `cert` (chain and key, PEM).
inline std::shared_ptr<asio::ssl::context> ServerContext(const service::CertKey& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // The PEM may hold the leaf followed by intermediates; all of them are sent to clients.
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace ostrel::testutil
