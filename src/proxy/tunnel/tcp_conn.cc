/*
 * Wraps a TCP socket as a stream connection that can also read exact byte counts, and dials TCP
 * targets. TcpConn turns Asio error codes into Error values that name the operation and both
 * endpoints, and reports a clean end of stream as "EOF". DialTcp races dialOnce against a timer:
 * dialOnce connects directly to IP literals and resolves names first. The resulting TcpConn must
 * be owned by a shared_ptr, because Close calls shared_from_this.
 */
#include "proxy/tunnel/tcp_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace ostrel::tunnel {

namespace {
// Completion token that puts failures into `ec` instead of throwing them.
constexpr auto kRedirect = [](boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

TcpConn::TcpConn(asio::ip::tcp::socket socket, std::shared_ptr<const tunnel::Metadata> metadata)
    : socket_(std::move(socket)), metadata_(std::move(metadata)) {}

Error TcpConn::ioError(const char* op, const boost::system::error_code& ec) const {
  // End of stream is reported as a plain "EOF" without endpoint text.
  if (ec == asio::error::eof) return Error("EOF", ec);
  return Error(std::string(op) + " tcp " + LocalAddr() + "->" + RemoteAddr() + ": " + ec.message(), ec);
}

asio::awaitable<IoResult> TcpConn::Read(asio::mutable_buffer buf) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(buf, kRedirect(ec));
  // Bytes that arrived before an error are returned as a success; an error is only reported when
  // nothing was read.
  if (ec && n == 0) co_return IoResult{0, ioError("read", ec)};
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> TcpConn::Write(asio::const_buffer buf) {
  boost::system::error_code ec;
  // async_write keeps writing until the whole buffer is sent; on failure n counts the bytes
  // already written.
  std::size_t n = co_await asio::async_write(socket_, buf, kRedirect(ec));
  if (ec) co_return IoResult{n, ioError("write", ec)};
  co_return IoResult{n, {}};
}

asio::awaitable<Error> TcpConn::WaitReadable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::socket_base::wait_read, kRedirect(ec));
  if (ec) co_return ioError("read", ec);
  co_return Error{};
}

asio::awaitable<Error> TcpConn::ReadFull(asio::mutable_buffer buf) {
  boost::system::error_code ec;
  // async_read fills the whole buffer. Whether n is zero at EOF decides between "EOF" and
  // "unexpected EOF".
  std::size_t n = co_await asio::async_read(socket_, buf, kRedirect(ec));
  if (!ec) co_return Error{};
  if (ec == asio::error::eof) co_return n == 0 ? Error("EOF", ec) : Error("unexpected EOF");
  co_return ioError("read", ec);
}

Error TcpConn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return Error("shutdown: " + ec.message(), ec);
  return {};
}

Error TcpConn::Close() {
  // The close is dispatched to the socket's executor; the captured shared_ptr keeps the connection
  // alive until it runs.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

std::string TcpConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  // "<nil>" when the socket has no endpoint, e.g. after it is closed.
  return ec ? std::string("<nil>") : EndpointText(ep);
}

std::string TcpConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string("<nil>") : EndpointText(ep);
}

namespace {

asio::awaitable<DialResult> dialOnce(asio::any_io_executor ex, std::string host, std::string port) {
  const std::string target = JoinHostPort(host, port);
  boost::system::error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;
  asio::ip::tcp::socket socket(ex);
  // An IP literal with a numeric port needs no look-up (the resolver's own thread is skipped).
  auto ip = asio::ip::make_address(host, ec);
  unsigned short portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!ec && perr == std::errc{} && end == port.data() + port.size() && !port.empty()) {
    co_await socket.async_connect(asio::ip::tcp::endpoint(ip, portNumber), kRedirect(ec));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    // numeric_service stops the port text from being looked up as a service name. async_connect
    // tries each resolved endpoint in order.
    endpoints = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service, kRedirect(ec));
    if (ec) co_return DialResult{nullptr, Error("dial tcp " + target + ": lookup " + host + ": " + ec.message(), ec)};
    co_await asio::async_connect(socket, endpoints, kRedirect(ec));
  }
  if (ec) co_return DialResult{nullptr, Error("dial tcp " + target + ": connect: " + ec.message(), ec)};
  // Turns off Nagle's delay so small relayed writes go out at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return DialResult{std::make_shared<TcpConn>(std::move(socket)), {}};
}

}  // namespace

asio::awaitable<DialResult> DialTcp(asio::any_io_executor ex, std::string host, std::string port,
                                    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // The target text is built before host and port are moved into dialOnce.
  const std::string target = JoinHostPort(host, port);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The || operator waits for whichever finishes first and cancels the other. Index 1 means the
  // timer won.
  auto r = co_await (dialOnce(ex, std::move(host), std::move(port)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return DialResult{nullptr, Error("dial tcp " + target + ": i/o timeout", asio::error::timed_out)};
}

}  // namespace ostrel::tunnel
