// A TLS connection over a TCP socket. The socket is read in large chunks into the
// connection's own buffer and every write is encrypted as a whole and sent with one socket
// write, so one reader task and one writer task can use the connection at the same time.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "proxy/trojan/common.h"

namespace ostrel::trojan {

class TLSConn final : public tunnel::Conn, public tunnel::ExactReader {
 public:
  enum class Role { Client, Server };

  // `ctx` stays referenced for the connection's life. Throws only when OpenSSL cannot allocate.
  TLSConn(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, Role role);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Client side, before Handshake: the name sent as SNI and checked against the certificate
  // (an IP literal is checked against the certificate's IP addresses and not sent).
  // Peer verification is switched on whatever the context says.
  Error SetServerName(const std::string& name);
  asio::awaitable<Error> Handshake();
  // Client side, before Handshake: offers the last session saved under `key` (if any) and
  // saves the sessions this connection receives under it. Sessions are kept per context, so
  // a session is only offered to a connection verified by the same settings.
  void ResumeSessions(std::string key);

  // Reads what has arrived, up to buf.size() bytes (at least one), or fails; end of stream
  // is an error with IsEof().
  asio::awaitable<tunnel::IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<tunnel::IoResult> Write(asio::const_buffer buf) override;
  asio::awaitable<Error> WaitReadable() override;
  asio::awaitable<Error> ReadFull(asio::mutable_buffer buf) override;
  Error CloseWrite() override;
  Error Close() override;

  std::shared_ptr<const tunnel::Metadata> Metadata() const override { return nullptr; }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::ip::tcp::socket& Socket() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }
  // True when this connection resumed an earlier TLS session.
  bool Resumed() const;

  // Internal: the transport's input and output for the TLS library.
  int bioRead(char* out, int len);
  void bioWrite(const char* in, int len) { pending_.append(in, static_cast<std::size_t>(len)); }
  bool bioEof() const noexcept { return readEof_; }
  const std::string& sessionKey() const noexcept { return sessionKey_; }

 private:
  asio::awaitable<boost::system::error_code> fill();
  asio::awaitable<boost::system::error_code> flush();
  Error sslError(const char* op, int ret);
  Error ioError(const char* op, const boost::system::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_, remote_;  // kept for error texts after a reset
  std::shared_ptr<asio::ssl::context> ctx_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool readEof_ = false;
  boost::system::error_code readErr_;
  std::string sessionKey_;
  std::string pending_;  // ciphertext waiting for the socket
  std::string sending_;  // ciphertext being written
};

}  // namespace ostrel::trojan
