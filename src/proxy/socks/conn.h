// What the inbound server hands to the relay: one accepted stream connection (the client's
// TCP connection, its target and the bytes the relay must send to the target first), or one
// UDP session (datagrams of one client source address, queued both ways).
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "proxy/tunnel/conn.h"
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

// Datagrams a UDP session holds per direction; more from the client are dropped.
inline constexpr std::size_t kPacketQueueCapacity = 16;
// Read buffer for one datagram (and the largest payload the relay moves).
inline constexpr std::size_t kPacketBufferSize = 8192;
// A session without a reply to its client for this long ends.
inline constexpr std::chrono::seconds kPacketSessionTimeout{5};

// One queued datagram: the peer it is for (from the client) or from (for the client).
struct packetInfo {
  std::shared_ptr<const tunnel::Metadata> metadata;
  std::string payload;
};

class Server;

// One UDP session: the datagrams of one client source address. The inbound server's
// dispatcher fills `in` and its writer task drains `out` to the client; the relay reads and
// writes through the tunnel::PacketConn operations. Close (or the server's end) cancels the
// session's context, which makes every waiting read and write fail with
// "socks packet conn closed" and ends the writer. Reads and writes may come from any
// strand (a write that waits for room waits on the caller's strand).
class PacketConn final : public tunnel::PacketConn, public std::enable_shared_from_this<PacketConn> {
 public:
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, packetInfo)>;

  // A session for `src` whose context derives from `parent`; `localAddr` is the server's
  // UDP address.
  static std::shared_ptr<PacketConn> New(asio::any_io_executor ex, asio::ip::udp::endpoint src, std::string localAddr,
                                         const std::shared_ptr<Context>& parent);

  // The next datagram from the client, cut to `limit` bytes.
  asio::awaitable<tunnel::PacketResult> ReadWithMetadata(std::size_t limit) override;
  // Queues a datagram for the client (waiting while 16 are queued); the payload itself is
  // queued, not copied.
  asio::awaitable<tunnel::IoResult> WriteWithMetadata(std::string payload,
                                                      std::shared_ptr<const tunnel::Metadata> metadata) override;
  Error Close() override;
  std::string LocalAddr() const override { return localAddr_; }

  const asio::ip::udp::endpoint& Src() const noexcept { return src; }
  bool Closed() const noexcept { return ctx->Done(); }

  PacketConn(asio::any_io_executor ex, asio::ip::udp::endpoint src, std::string localAddr,
             std::shared_ptr<Context> ctx);

 private:
  friend class Server;

  Queue in;   // from the client, for the relay
  Queue out;  // from the relay, for the client
  asio::ip::udp::endpoint src;
  std::shared_ptr<Context> ctx;
  std::string localAddr_;
};

}  // namespace ostrel::socks
