/*
 * Encodes, decodes and prints proxy target addresses. IP holds 4 or 16 raw bytes and converts
 * between them through the ::ffff: mapped prefix. Address uses IP for the two IP address types and
 * DomainName for names; its ReadFrom and WriteTo read and write the SOCKS5 layout of type byte,
 * body and big-endian port. Metadata puts a command byte in front of that layout. SplitHostPort,
 * JoinHostPort and ResolveAddr turn "host:port" text into an Address.
 */
#include "proxy/tunnel/metadata.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace ostrel::tunnel {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the 4-byte IPv4 address follows them.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Big-endian 16-bit port from two bytes, e.g. 0x01 0xBB gives 443.
std::int64_t PortFrom(const std::uint8_t* b) { return (std::int64_t{b[0]} << 8) | b[1]; }

// Writes the low 16 bits big-endian: 443 appends 0x01 then 0xBB.
void AppendPort(std::string& out, std::int64_t port) {
  out.push_back(static_cast<char>((port >> 8) & 0xff));
  out.push_back(static_cast<char>(port & 0xff));
}

// "EOF" when the input was already empty, "unexpected EOF" when it ended partway through a field.
Error ShortRead(std::size_t wanted, std::size_t had) { return Error(had == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

IP IP::V4(const std::uint8_t* b) {
  IP ip;
  std::memcpy(ip.bytes_.data(), b, 4);
  ip.len_ = 4;
  return ip;
}

IP IP::V16(const std::uint8_t* b) {
  IP ip;
  std::memcpy(ip.bytes_.data(), b, 16);
  ip.len_ = 16;
  return ip;
}

// inet_pton needs a NUL-terminated string, so the text is copied into a local buffer, which is why
// anything over 64 characters is rejected at once. IPv6 is only tried when the text has a colon.
bool IP::Parse(std::string_view text, IP& out) {
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::uint8_t bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1) {
    out = V4(bytes);
    return true;
  }
  if (text.find(':') != std::string_view::npos && inet_pton(AF_INET6, buf, bytes) == 1) {
    out = V16(bytes);
    return true;
  }
  return false;
}

bool IP::IsV4() const noexcept {
  if (len_ == 4) return true;
  // A 16-byte address counts as IPv4 when it starts with the mapped prefix.
  return len_ == 16 && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0;
}

std::array<std::uint8_t, 4> IP::To4() const noexcept {
  std::array<std::uint8_t, 4> r{};
  if (len_ == 4) {
    std::memcpy(r.data(), bytes_.data(), 4);
  } else if (len_ == 16) {
    // For 16 bytes the last 4 are taken, which is the IPv4 part of a mapped address.
    std::memcpy(r.data(), bytes_.data() + 12, 4);
  }
  return r;
}

std::array<std::uint8_t, 16> IP::To16() const noexcept {
  std::array<std::uint8_t, 16> r{};
  if (len_ == 4) {
    std::memcpy(r.data(), kMappedPrefix, 12);
    std::memcpy(r.data() + 12, bytes_.data(), 4);
  } else if (len_ == 16) {
    r = bytes_;
  }
  return r;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    auto b = To4();
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

bool IP::IsLoopback() const noexcept {
  // Any 127.x.x.x counts; on the IPv6 side only ::1 does.
  if (IsV4()) return To4()[0] == 127;
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return len_ == 16 && std::memcmp(bytes_.data(), kLoop, 16) == 0;
}

bool IP::IsPrivate() const noexcept {
  if (IsV4()) {
    auto b = To4();
    // (b[1] & 0xf0) == 16 accepts 172.16 through 172.31; the IPv6 test below accepts fc00::/7.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return len_ == 16 && (bytes_[0] & 0xfe) == 0xfc;
}

bool IP::operator==(const IP& o) const noexcept {
  if (len_ == 0 || o.len_ == 0) return len_ == o.len_;
  return To16() == o.To16();
}

// When a name is really an IP literal, IP is filled in 16-byte form and the type is switched to
// IPv4 or IPv6. DomainName keeps the text.
void Address::AdoptNameLiteral() {
  tunnel::IP parsed;
  if (IP::Parse(DomainName, parsed)) {
    auto b16 = parsed.To16();
    IP = IP::V16(b16.data());
    AddressType = IP.IsV4() ? AtypIPv4 : AtypIPv6;
  }
}

asio::awaitable<Error> Address::ReadFrom(ExactReader& reader) {
  // The longest field read is a name: 1 length byte, then up to 255 bytes plus 2 port bytes, which
  // fits in 512.
  std::uint8_t buf[512];
  if (auto err = co_await reader.ReadFull(asio::buffer(buf, 1))) {
    co_return Error::Wrap("unable to read ATYP " + err.Message(), err);
  }
  AddressType = buf[0];
  switch (AddressType) {
    case AtypIPv4: {
      if (auto err = co_await reader.ReadFull(asio::buffer(buf, 6))) {
        co_return Error::Wrap("failed to read IPv4 " + err.Message(), err);
      }
      IP = IP::V4(buf);
      Port = PortFrom(buf + 4);
      co_return Error{};
    }
    case AtypDomainName: {
      if (auto err = co_await reader.ReadFull(asio::buffer(buf, 1))) {
        co_return Error::Wrap("failed to read domain name length", err);
      }
      std::size_t n = buf[0];
      // Name and port come in one read of n + 2 bytes, so the port starts at buf + n.
      if (auto err = co_await reader.ReadFull(asio::buffer(buf, n + 2))) {
        co_return Error::Wrap("failed to read domain name " + err.Message(), err);
      }
      DomainName.assign(reinterpret_cast<const char*>(buf), n);
      Port = PortFrom(buf + n);
      AdoptNameLiteral();
      co_return Error{};
    }
    case AtypIPv6: {
      if (auto err = co_await reader.ReadFull(asio::buffer(buf, 18))) {
        co_return Error::Wrap("failed to read IPv6 " + err.Message(), err);
      }
      IP = IP::V16(buf);
      Port = PortFrom(buf + 16);
      co_return Error{};
    }
    default:
      co_return Error("invalid ATYP " + std::to_string(AddressType));
  }
}

Error Address::ReadFrom(std::span<const std::uint8_t>& in) {
  // take hands out the next n bytes and advances `in`. When fewer are left it empties `in` and
  // reports the short read, e.g. asking for 6 with 3 left gives "unexpected EOF".
  auto take = [&in](std::size_t n, const std::uint8_t*& p) -> Error {
    if (in.size() < n) {
      auto had = in.size();
      in = in.subspan(in.size());
      return ShortRead(n, had);
    }
    p = in.data();
    in = in.subspan(n);
    return {};
  };
  const std::uint8_t* p = nullptr;
  if (auto err = take(1, p)) return Error("unable to read ATYP " + err.Message());
  AddressType = p[0];
  switch (AddressType) {
    case AtypIPv4:
      if (auto err = take(6, p)) return Error("failed to read IPv4 " + err.Message());
      IP = IP::V4(p);
      Port = PortFrom(p + 4);
      return {};
    case AtypDomainName: {
      if (auto err = take(1, p)) return Error("failed to read domain name length");
      std::size_t n = p[0];
      if (auto err = take(n + 2, p)) return Error("failed to read domain name " + err.Message());
      DomainName.assign(reinterpret_cast<const char*>(p), n);
      Port = PortFrom(p + n);
      AdoptNameLiteral();
      return {};
    }
    case AtypIPv6:
      if (auto err = take(18, p)) return Error("failed to read IPv6 " + err.Message());
      IP = IP::V16(p);
      Port = PortFrom(p + 16);
      return {};
    default:
      return Error("invalid ATYP " + std::to_string(AddressType));
  }
}

Error Address::WriteTo(std::string& out) const {
  // The type byte goes out first, so an invalid type leaves it in `out`.
  out.push_back(static_cast<char>(AddressType));
  switch (AddressType) {
    case AtypIPv4: {
      // To4 also strips the prefix from a 16-byte mapped IP, so IPv4 always writes 4 bytes.
      auto b = IP.To4();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case AtypDomainName:
      out.push_back(static_cast<char>(DomainName.size() & 0xff));
      out.append(DomainName);
      break;
    case AtypIPv6: {
      auto b = IP.To16();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    default:
      return Error("invalid ATYP " + std::to_string(AddressType));
  }
  AppendPort(out, Port);
  return {};
}

std::string Address::String() const {
  switch (AddressType) {
    case AtypIPv4:
      return IP.String() + ":" + std::to_string(Port);
    case AtypDomainName:
      return DomainName + ":" + std::to_string(Port);
    case AtypIPv6:
      return "[" + IP.String() + "]:" + std::to_string(Port);
    default:
      return "INVALID_ADDRESS_TYPE";
  }
}

std::string Address::Host() const {
  switch (AddressType) {
    case AtypIPv4:
    case AtypIPv6:
      return IP.String();
    case AtypDomainName:
      return DomainName;
    default:
      return "INVALID_ADDRESS_TYPE";
  }
}

Error Metadata::WriteTo(std::string& out) const {
  // Address::WriteTo can leave a partial encoding behind, so `out` is cut back to `mark` on every
  // failure.
  const auto mark = out.size();
  out.push_back(static_cast<char>(Command));
  if (!Address) {
    out.resize(mark);
    return Error("invalid ATYP 0");
  }
  if (auto err = Address->WriteTo(out)) {
    out.resize(mark);
    return err;
  }
  return {};
}

// With no Address these return 0, "INVALID_ADDRESS_TYPE" or an empty network instead of failing.
std::uint8_t Metadata::AddrType() const { return Address ? Address->AddressType : 0; }
std::string Metadata::Host() const { return Address ? Address->Host() : "INVALID_ADDRESS_TYPE"; }
std::string Metadata::Port() const { return std::to_string(Address ? Address->Port : 0); }
std::string Metadata::String() const { return Address ? Address->String() : "INVALID_ADDRESS_TYPE"; }
std::string Metadata::Network() const { return Address ? Address->NetworkType : std::string(); }

// Splits at the last colon. A bracketed host must have ']' right before that colon: "[::1]:80"
// gives "::1" and "80". An unbracketed host with another colon, such as "::1:80", is rejected.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hostport.size()) return false;  // missing port
    if (end + 1 != i) return false;                // junk between ']' and the port colon
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  }
  auto p = hostport.substr(i + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

ResolveResult ResolveAddr(std::string_view network, std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return {nullptr, Error("resolve addr failed")};
  // One leading '+' is dropped before parsing, so "+443" gives port 443, while "+-5" is rejected
  // by the check below.
  std::string_view digits = port;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  bool signed_plus_minus = !port.empty() && port[0] == '+' && !digits.empty() && digits[0] == '-';
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || signed_plus_minus) {
    return {nullptr, Error("resolve addr failed to port " + port)};
  }
  auto addr = std::make_shared<Address>();
  addr->NetworkType.assign(network);
  addr->Port = value;
  tunnel::IP ip;
  if (IP::Parse(host, ip)) {
    if (ip.IsV4()) {
      auto b = ip.To4();
      addr->IP = IP::V4(b.data());
      addr->AddressType = AtypIPv4;
    } else {
      addr->IP = ip;
      addr->AddressType = AtypIPv6;
    }
    return {addr, {}};
  }
  // The encoding holds a name's length in one byte, so names of 256 bytes or more are refused.
  if (host.size() >= 256) {
    return {nullptr, Error("resolve addr failed to host length size " + std::to_string(host.size()))};
  }
  addr->AddressType = AtypDomainName;
  addr->DomainName = std::move(host);
  return {addr, {}};
}

}  // namespace ostrel::tunnel
