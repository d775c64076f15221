// A Trojan packet session: datagrams framed as address, length, CRLF, payload, both ways.
#pragma once

#include <memory>

#include "proxy/trojan/conn.h"

namespace ostrel::trojan {

class PacketConn final : public tunnel::PacketConn {
 public:
  explicit PacketConn(std::unique_ptr<OutboundConn> conn) : conn_(std::move(conn)) {}

  // Reads one frame; a payload longer than `limit` or than MaxPacketSize is consumed and
  // refused with "incoming packet size is too large".
  asio::awaitable<tunnel::PacketResult> ReadWithMetadata(std::size_t limit) override;
  // Sends one frame in one write (the first one together with the request header).
  asio::awaitable<tunnel::IoResult> WriteWithMetadata(std::string payload,
                                                      std::shared_ptr<const tunnel::Metadata> metadata) override;
  Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

  OutboundConn& Session() noexcept { return *conn_; }

 private:
  std::unique_ptr<OutboundConn> conn_;
};

}  // namespace ostrel::trojan
