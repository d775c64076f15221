// A stream connection over a TCP socket, and a TCP dialer with a time-out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "proxy/tunnel/conn.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::tunnel {

// Every operation, Close included, runs on the socket's executor, which is the connection's
// own strand (or a single-threaded context); Close called from elsewhere is sent there.
class TcpConn : public Conn, public ExactReader, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket, std::shared_ptr<const tunnel::Metadata> metadata = nullptr);

  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  asio::awaitable<Error> WaitReadable() override;
  Error CloseWrite() override;
  Error Close() override;

  // Reads exactly buf.size() bytes: "EOF" when the stream ended before the first byte,
  // "unexpected EOF" when it ended inside.
  asio::awaitable<Error> ReadFull(asio::mutable_buffer buf) override;

  std::shared_ptr<const tunnel::Metadata> Metadata() const override { return metadata_; }
  void SetMetadata(std::shared_ptr<const tunnel::Metadata> m) { metadata_ = std::move(m); }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::ip::tcp::socket& Socket() noexcept { return socket_; }

  // "read tcp L->R: <reason>" and the like; a clean end of stream is "EOF".
  Error ioError(const char* op, const boost::system::error_code& ec) const;

 protected:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<const tunnel::Metadata> metadata_;
};

// "ip:port", IPv6 in square brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

struct DialResult {
  std::shared_ptr<TcpConn> conn;
  Error err;
};

// Resolves `host` with the system resolver (IP literals are used as they are) and connects
// to the first address that accepts, all within `timeout`. The connection runs on `ex`.
asio::awaitable<DialResult> DialTcp(asio::any_io_executor ex, std::string host, std::string port,
                                    std::chrono::milliseconds timeout);

}  // namespace ostrel::tunnel
