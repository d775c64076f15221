// Proxy targets: the address (IPv4, IPv6 or name with a port), its SOCKS5 byte encoding
// and text forms, and the metadata (command + address) every stream and datagram carries.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "proxy/proxy.h"

namespace ostrel::tunnel {

namespace asio = boost::asio;

inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomainName = 3;
inline constexpr std::uint8_t AtypIPv6 = 4;

inline constexpr std::uint8_t CommandNone = 0;
inline constexpr std::uint8_t CommandConnect = 1;
inline constexpr std::uint8_t CommandUDPAssociate = 3;

// Reads exactly buf.size() bytes or fails; a short read is an error.
class ExactReader {
 public:
  virtual ~ExactReader() = default;
  virtual asio::awaitable<Error> ReadFull(asio::mutable_buffer buf) = 0;
};

// The IP of an address: 4 bytes, or 16 bytes (possibly an IPv4-mapped address).
class IP {
 public:
  IP() = default;
  static IP V4(const std::uint8_t* b);
  static IP V16(const std::uint8_t* b);
  // Parses dotted IPv4 or any IPv6 text form; false when `text` is not an IP literal.
  static bool Parse(std::string_view text, IP& out);

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // 4 bytes long, or 16 bytes in the IPv4-mapped form.
  bool IsV4() const noexcept;
  // The 4-byte form (only meaningful when IsV4()).
  std::array<std::uint8_t, 4> To4() const noexcept;
  // The 16-byte form: a 4-byte address becomes ::ffff:a.b.c.d.
  std::array<std::uint8_t, 16> To16() const noexcept;
  // Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 otherwise.
  std::string String() const;
  bool IsLoopback() const noexcept;
  bool IsPrivate() const noexcept;
  bool operator==(const IP& o) const noexcept;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t len_ = 0;
};

class Address {
 public:
  std::string DomainName;
  std::int64_t Port = 0;
  std::string NetworkType;
  std::uint8_t AddressType = 0;
  tunnel::IP IP;

  // Decodes one address encoding straight off a stream, field by field, so no byte past
  // the encoding is consumed.
  asio::awaitable<Error> ReadFrom(ExactReader& reader);
  // Decodes one address encoding from the front of `in` and advances `in` past it.
  Error ReadFrom(std::span<const std::uint8_t>& in);
  // Appends the encoding to `out`. On an invalid type the type byte has already been appended.
  Error WriteTo(std::string& out) const;

  std::string String() const;
  std::string Host() const;
  const std::string& Network() const noexcept { return NetworkType; }

 private:
  void AdoptNameLiteral();
};

class Metadata final : public proxy::Metadata {
 public:
  Metadata() = default;
  Metadata(std::uint8_t command, std::shared_ptr<const tunnel::Address> address)
      : Command(command), Address(std::move(address)) {}

  std::uint8_t Command = CommandNone;
  std::shared_ptr<const tunnel::Address> Address;

  // Appends the command byte and the address encoding to `out` as one piece: on failure
  // `out` is left as it was.
  Error WriteTo(std::string& out) const;

  std::uint8_t AddrType() const override;
  std::string Host() const override;
  std::string Port() const override;
  std::string String() const override;
  std::string Network() const;
};

// Parses "host:port" (IPv6 hosts in square brackets) into an address of the given network.
struct ResolveResult {
  std::shared_ptr<Address> address;
  Error err;
};
ResolveResult ResolveAddr(std::string_view network, std::string_view address);

// Standard host/port split at the last colon; IPv6 hosts stand in square brackets.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ostrel::tunnel
