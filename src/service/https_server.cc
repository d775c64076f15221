/*
 * Serves HTTPS on one strand. Listen binds the acceptor and starts acceptLoop, which spawns serve
 * for each connection. serve does the TLS handshake, reads requests one at a time and races each
 * handler call against the stop timer. Stop, posted to the strand, sets stopping, closes the
 * acceptor and every open socket, and cancels the timer, which ends pending reads, writes and
 * handler waits. The counters are atomics so they can be read from any thread.
 */
#include "service/https_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <set>

namespace ostrel::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;

struct HttpsServer::Impl {
  Impl(asio::any_io_executor ex, Handler h)
      : strand(asio::make_strand(ex)), acceptor(strand), stopped(strand), handler(std::move(h)) {
    // The timer never expires on its own, so a wait on it ends only when Stop cancels it.
    stopped.expires_at(asio::steady_timer::time_point::max());
  }

  asio::strand<asio::any_io_executor> strand;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  asio::steady_timer stopped;  // cancelled when the server stops
  Handler handler;
  // Owned by the strand.
  bool stopping = false;
  std::set<std::shared_ptr<Stream>> conns;

  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> open{0};
};

namespace {

void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "https server task failed: %s\n", ex.what());
  }
}

asio::awaitable<void> waitStop(std::shared_ptr<HttpsServer::Impl> self) {
  // Skips the wait once Stop has run, since the cancel does not reach a wait that starts after it;
  // such a wait would never end.
  if (!self->stopping) co_await self->stopped.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads and drops whatever the client sends until it leaves.
asio::awaitable<void> drain(std::shared_ptr<Stream> stream) {
  char buf[512];
  while (true) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<HttpsServer::Impl> self, std::shared_ptr<Stream> stream) {
  // The connection is registered before the handshake, so Stop can close it even while the
  // handshake is still pending.
  self->conns.insert(stream);
  ++self->open;
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  boost::beast::flat_buffer buf;
  while (!hec && !self->stopping) {
    HttpsServer::Request req;
    auto [ec, n] = co_await http::async_read(*stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    ++self->requests;
    // Read before the request is moved into the handler.
    bool keep = req.keep_alive();
    // Whichever finishes first wins. Index 1 means Stop fired and the handler coroutine is
    // cancelled, so the connection closes without a response.
    auto answer = co_await (self->handler(std::move(req)) || waitStop(self));
    if (answer.index() == 1) break;
    auto& res = std::get<0>(answer);
    // No response: reads and drops input until the client closes or Stop closes the socket, then
    // the connection closes.
    if (!res) {
      co_await drain(stream);
      break;
    }
    res->keep_alive(keep);
    res->prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, *res, asio::as_tuple(asio::use_awaitable));
    // A write error or a request without keep-alive ends the connection.
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream->lowest_layer().close(ignored);
  self->conns.erase(stream);
  --self->open;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpsServer::Impl> self) {
  while (!self->stopping) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Other accept errors are skipped, so one failed accept does not end the loop.
      if (self->stopping || ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      continue;
    }
    auto stream = std::make_shared<Stream>(std::move(sock), self->ctx);
    asio::co_spawn(self->strand, serve(self, std::move(stream)), logFailure);
  }
}

}  // namespace

HttpsServer::HttpsServer(asio::any_io_executor ex, std::string cert_pem, std::string key_pem, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler))) {
  impl_->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3);
  impl_->ctx.use_certificate_chain(asio::buffer(cert_pem));
  impl_->ctx.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
}

HttpsServer::~HttpsServer() { Stop(); }

Error HttpsServer::Listen(const std::string& address) {
  // The last colon splits host from port, so "[::1]:0" gives host "[::1]", which then loses its
  // brackets, and port 0.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen: missing port in address " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("listen: bad address " + address, ec);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Error("listen: bad port in address " + address);
  }
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen " + address + ": " + ec.message(), ec);
  // The real bound port, which differs from the requested one when port 0 was asked for.
  impl_->port = acc.local_endpoint().port();
  asio::co_spawn(impl_->strand, acceptLoop(impl_), logFailure);
  return {};
}

std::uint16_t HttpsServer::Port() const { return impl_->port; }

void HttpsServer::Stop() {
  asio::post(impl_->strand, [self = impl_] {
    // A second Stop does nothing.
    if (self->stopping) return;
    self->stopping = true;
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->stopped.cancel();
    for (auto& s : self->conns) s->lowest_layer().close(ignored);
  });
}

std::size_t HttpsServer::Requests() const { return impl_->requests; }
std::size_t HttpsServer::OpenConnections() const { return impl_->open; }

asio::awaitable<void> Delay(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace ostrel::service
