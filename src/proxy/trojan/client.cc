/*
 * Dials a node and wraps its connection as a Trojan session. Dial races ConnectAndHandshake
 * against a timer. The connect step validates the port, uses an IP literal directly or resolves
 * the host, and tries each endpoint of the requested family in turn. It then wraps the socket in a
 * TLSConn, sets the server name, offers a cached session and runs the handshake. DialConn and
 * DialPacket build the request metadata and hand the node connection to OutboundConn, which sends
 * nothing until its first write.
 */
#include "proxy/trojan/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

namespace ostrel::trojan {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// as_tuple makes each awaited operation hand back its error code instead of throwing, so every
// failure below becomes an Error value.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<DialResult> ConnectAndHandshake(std::string network, std::string address, std::string serverName,
                                                std::shared_ptr<asio::ssl::context> tlsCfg) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  unsigned portNum = 0;
  if (!tunnel::SplitHostPort(address, host, port))
    co_return DialResult{nullptr, Error("dial tcp " + address + ": missing port in address")};
  // from_chars stops at the first non-digit, so the end check rejects "80x"; an empty port fails
  // with invalid_argument, and "70000" parses but fails the 65535 limit.
  auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (pec != std::errc{} || end != port.data() + port.size() || portNum > 65535) {
    co_return DialResult{nullptr, Error("dial tcp " + address + ": invalid port")};
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  // An IP literal skips the resolver; any other host goes through async_resolve with the port as
  // service text.
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(portNum));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kUse);
    if (rec)
      co_return DialResult{nullptr, Error("dial tcp " + address + ": lookup " + host + ": " + rec.message(), rec)};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  tcp::socket socket(ex);
  // Starting at host_not_found means an empty endpoint list, or one with no address of the
  // requested family, still ends in an error rather than an unconnected socket.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if ((network == "tcp4" && !ep.address().is_v4()) || (network == "tcp6" && !ep.address().is_v6())) continue;
    boost::system::error_code ignored;
    // Each attempt starts from a closed socket, dropping a previous failed attempt; async_connect
    // opens it again for the endpoint's family.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(ep, kUse);
    // Only the last attempt's error is kept, so the message names the final endpoint's failure.
    cec = ec;
    if (!ec) break;
  }
  if (cec) co_return DialResult{nullptr, Error("dial tcp " + address + ": connect: " + cec.message(), cec)};

  // The socket's ownership moves into the TLSConn; the shared context stays referenced by it.
  auto conn = std::make_unique<TLSConn>(std::move(socket), std::move(tlsCfg), TLSConn::Role::Client);
  if (auto err = conn->SetServerName(serverName)) co_return DialResult{nullptr, err};
  // The session key joins server name and address, so a saved session is offered only to a later
  // dial with both the same.
  conn->ResumeSessions(serverName + "|" + address);
  if (auto err = co_await conn->Handshake()) {
    // A failed handshake closes the socket before the connection object is dropped.
    conn->Close();
    co_return DialResult{nullptr, err};
  }
  co_return DialResult{std::move(conn), {}};
}

}  // namespace

asio::awaitable<DialResult> Dial(std::string network, std::string address, std::string serverName,
                                 std::chrono::nanoseconds timeout, std::shared_ptr<asio::ssl::context> tlsCfg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  // Operator || runs both and yields a variant for whichever finishes first, cancelling the other;
  // address is copied, not moved, because the timeout text below still needs it.
  auto result = co_await (ConnectAndHandshake(std::move(network), address, std::move(serverName), std::move(tlsCfg)) ||
                          timer.async_wait(kUse));
  if (result.index() == 1)
    co_return DialResult{nullptr, Error("dial tcp " + address + ": i/o timeout", asio::error::timed_out)};
  co_return std::move(std::get<0>(result));
}

ConnResult DialConn(std::string hash, std::string_view addr, std::unique_ptr<tunnel::Conn> conn) {
  // On failure the node connection is closed explicitly before it is dropped, as the header
  // promises.
  auto target = tunnel::ResolveAddr("tcp", addr);
  if (target.err) {
    if (conn) conn->Close();
    return ConnResult{nullptr, target.err};
  }
  auto metadata = std::make_shared<tunnel::Metadata>(tunnel::CommandConnect, std::move(target.address));
  return ConnResult{std::make_unique<OutboundConn>(std::move(conn), std::move(hash), std::move(metadata)), {}};
}

std::unique_ptr<PacketConn> DialPacket(std::string hash, std::unique_ptr<tunnel::Conn> conn) {
  // The packet session names no target of its own; each datagram's target travels in its frame
  // written by PacketConn.
  auto metadata = std::make_shared<tunnel::Metadata>(tunnel::CommandUDPAssociate, std::make_shared<tunnel::Address>());
  return std::make_unique<PacketConn>(
      std::make_unique<OutboundConn>(std::move(conn), std::move(hash), std::move(metadata)));
}

}  // namespace ostrel::trojan
