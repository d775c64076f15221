// The local proxy's inbound server: one TCP listener and one UDP socket on the same address.
// Each TCP connection is told apart by its first byte (5: SOCKS5, else HTTP) and, once its
// target is known, queued for the relay (AcceptConn). UDP sessions are queued the same way
// (AcceptPacket).
//
// Threading: the executor given to NewServer may belong to an io_context run by several
// threads. The listener, the UDP socket and every accepted connection get a strand of their
// own; a connection's task and, after AcceptConn, the relay work on that connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context/context.h"
#include "common/errors/error.h"
#include "proxy/proxy.h"
#include "proxy/socks/conn.h"
#include "proxy/tunnel/conn.h"

namespace ostrel::socks {

namespace asio = boost::asio;

inline constexpr std::size_t kQueueCapacity = 32;

struct AcceptConnResult {
  std::shared_ptr<tunnel::Conn> conn;  // a socks::Conn (Payload() through the concrete type)
  Error err;
};

struct AcceptPacketResult {
  std::shared_ptr<tunnel::PacketConn> conn;
  Error err;
};

class Server;

struct NewServerResult {
  std::shared_ptr<Server> server;
  Error err;
};

// Opens both sockets on `addr` ("ip:port"; port 0 picks a free port, the same for TCP and
// UDP), starts the server's tasks on `ex` and returns. The server runs until `ctx` (or the
// server's own context derived from it) is cancelled.
NewServerResult NewServer(std::string_view addr, asio::any_io_executor ex, std::shared_ptr<Context> ctx,
                          std::shared_ptr<proxy::Logger> log);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The next queued stream connection; "socks server closed" once the server's context is
  // cancelled. Safe to call from several tasks at once.
  asio::awaitable<AcceptConnResult> AcceptConn();
  // The next new UDP session; "socks server closed" once the server's context is cancelled.
  asio::awaitable<AcceptPacketResult> AcceptPacket();

  // The bound address ("ip:port"), shared by the TCP listener and the UDP socket.
  const std::string& Addr() const noexcept { return addr_; }
  asio::any_io_executor get_executor() const { return ex_; }
  // Stops the server (cancels its own context).
  void Close() { ctx->Cancel(); }

  using ConnChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<tunnel::Conn>)>;
  using PacketChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<tunnel::PacketConn>)>;

  // Use NewServer.
  Server(asio::any_io_executor ex, std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log);

 private:
  friend NewServerResult NewServer(std::string_view, asio::any_io_executor, std::shared_ptr<Context>,
                                   std::shared_ptr<proxy::Logger>);

  asio::awaitable<void> acceptConnLoop();
  // The per-connection task: first byte, handshake or HTTP request, reply, queue.
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn);
  // Hands a connection with its target to the relay, waiting while the queue is full.
  asio::awaitable<void> enqueue(std::shared_ptr<Conn> conn);
  // The control connection of a UDP ASSOCIATE: reply, then wait until the client closes it.
  asio::awaitable<void> serveAssociate(std::shared_ptr<Conn> conn);
  // The only reader of the UDP socket: groups datagrams into sessions by source address,
  // queues new sessions for the relay and each datagram on its session's `in` queue.
  asio::awaitable<void> packetDispatchLoop();
  // One per session, on the UDP socket's strand: sends the relay's datagrams to the client;
  // ends the session 5 s after its creation or last reply, or when it is closed.
  asio::awaitable<void> packetWriter(std::shared_ptr<PacketConn> session, std::string key);

  std::shared_mutex mu;  // guards mapping
  asio::ip::tcp::acceptor tcpListener;
  asio::ip::udp::socket udpListener;
  std::chrono::seconds timeout{60};  // kept; nothing consults it
  ConnChannel connChan;
  PacketChannel packetChan;
  // UDP sessions by client source address text ("ip:port", IPv6 in brackets); an entry
  // lives from the session's creation until its writer ends.
  std::unordered_map<std::string, std::shared_ptr<PacketConn>> mapping;
  std::shared_ptr<proxy::Logger> log;
  std::shared_ptr<Context> ctx;

  asio::any_io_executor ex_;
  std::string addr_;
};

}  // namespace ostrel::socks
