// The two connection kinds the relay joins: byte streams that know their target, and
// datagram endpoints whose datagrams travel with their target.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::tunnel {

struct IoResult {
  std::size_t n = 0;
  Error err;  // end of stream: err.IsEof()
};

// A stream connection. All operations run on the connection's executor.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte, or fails; the end of the stream is an error with IsEof().
  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buf) = 0;
  // Writes all bytes or fails.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf) = 0;
  // Waits until a Read would not block (data, end of stream or error), without taking any
  // byte; lets idle connections hold no buffer.
  virtual asio::awaitable<Error> WaitReadable() = 0;
  // Ends the sending direction (the peer reads end of stream); reading goes on.
  virtual Error CloseWrite() = 0;
  virtual Error Close() = 0;

  virtual std::shared_ptr<const tunnel::Metadata> Metadata() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string Hash() const { return {}; }
  virtual asio::any_io_executor get_executor() = 0;
};

struct PacketResult {
  std::string payload;
  std::shared_ptr<const tunnel::Metadata> metadata;
  Error err;
};

// A datagram endpoint; every datagram carries its peer's metadata.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Reads one datagram of at most `limit` bytes.
  virtual asio::awaitable<PacketResult> ReadWithMetadata(std::size_t limit) = 0;
  // Sends one datagram; the payload is handed over, not copied.
  virtual asio::awaitable<IoResult> WriteWithMetadata(std::string payload,
                                                      std::shared_ptr<const tunnel::Metadata> metadata) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
};

}  // namespace ostrel::tunnel
