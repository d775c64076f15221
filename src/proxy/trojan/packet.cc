/*
 * Frames UDP datagrams over an OutboundConn stream. Reads parse one frame at a time through a
 * ConnReader over the session, so frames come straight from the node's stream. Writes build a
 * whole frame in one string and pass it to OutboundConn::Write, whose first call puts the request
 * header in front. Each received datagram gets new UDP-ASSOCIATE metadata that carries the address
 * from its frame.
 */
#include "proxy/trojan/packet.h"

#include <array>

#include "proxy/trojan/common.h"

namespace ostrel::trojan {

asio::awaitable<tunnel::PacketResult> PacketConn::ReadWithMetadata(std::size_t limit) {
  ConnReader reader(*conn_);
  auto addr = std::make_shared<tunnel::Address>();
  addr->NetworkType = "udp";
  // The frame opens with the datagram's address, parsed by Address::ReadFrom through the exact
  // reader.
  if (auto err = co_await addr->ReadFrom(reader)) {
    co_return tunnel::PacketResult{{}, nullptr, Error::Wrap("failed to parse udp packet addr " + err.Message(), err)};
  }
  std::array<std::uint8_t, 4> lenCrlf;
  if (auto err = co_await reader.ReadFull(asio::buffer(lenCrlf))) {
    co_return tunnel::PacketResult{{}, nullptr, Error::Wrap("failed to read length " + err.Message(), err)};
  }
  // Big-endian 16-bit length: bytes 0x01 0x2c give 300, so at most 65535.
  std::size_t length = (std::size_t{lenCrlf[0]} << 8) | lenCrlf[1];
  if (lenCrlf[2] != '\r' || lenCrlf[3] != '\n')
    co_return tunnel::PacketResult{{}, nullptr, Error("failed to read CRLF")};
  if (length > limit || length > MaxPacketSize) {
    // An oversized payload is still read off and thrown away so the stream stays at the next frame
    // boundary; an error while discarding is not reported separately.
    std::string discard(length, '\0');
    co_await reader.ReadFull(asio::buffer(discard));
    co_return tunnel::PacketResult{{}, nullptr, Error("incoming packet size is too large")};
  }
  std::string payload(length, '\0');
  if (auto err = co_await reader.ReadFull(asio::buffer(payload))) {
    co_return tunnel::PacketResult{{}, nullptr, Error::Wrap("failed to read payload " + err.Message(), err)};
  }
  co_return tunnel::PacketResult{
      std::move(payload), std::make_shared<tunnel::Metadata>(tunnel::CommandUDPAssociate, std::move(addr)), {}};
}

asio::awaitable<tunnel::IoResult> PacketConn::WriteWithMetadata(std::string payload,
                                                                std::shared_ptr<const tunnel::Metadata> metadata) {
  // The length field has 16 bits, so 65535 is the largest payload it can state.
  if (payload.size() > 0xffff) co_return tunnel::IoResult{0, Error("trojan udp payload too large")};
  if (!metadata || !metadata->Address) co_return tunnel::IoResult{0, Error("invalid ATYP 0")};
  std::string frame;
  // Room for the largest address (type, length byte, 255-byte name, port), the length and the
  // CRLF.
  frame.reserve(payload.size() + 1 + 1 + 255 + 2 + 2 + 2);
  if (auto err = metadata->Address->WriteTo(frame)) co_return tunnel::IoResult{0, err};
  // High byte first: a 300-byte payload is written as 0x01 0x2c.
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xff));
  frame.append(CRLF);
  frame.append(payload);
  auto res = co_await conn_->Write(asio::buffer(frame));
  // The count reported is the payload's size, not the frame's.
  co_return tunnel::IoResult{payload.size(), res.err};
}

}  // namespace ostrel::trojan
