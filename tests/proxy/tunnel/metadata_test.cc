/*
 * Tests the tunnel address codec against byte strings built by hand. Decoding runs both over an
 * in-memory span, which `ReadFrom` advances past what it used, and over an `ExactReader` stream.
 * The tests check the address type, host text, printed form and number of bytes consumed for each
 * type, the error text for each truncated or unknown input, and re-encoding (including IPv4-mapped
 * and name-literal cases). They also cover what `ResolveAddr` makes of "host:port" strings.
 */
#include "proxy/tunnel/metadata.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>

namespace ostrel::tunnel {
namespace {

// Builds a byte string from small integers, so values above 127 keep their byte pattern.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// `ReadFrom` shrinks `in` to the unread tail, so the bytes consumed are the original size minus
// what is left; trailing bytes beyond one encoding stay unread.
Error Decode(const std::string& wire, Address& a, std::size_t* consumed = nullptr) {
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  auto err = a.ReadFrom(in);
  if (consumed) *consumed = wire.size() - in.size();
  return err;
}

// A reader over a fixed byte string that hands out exactly what is asked for.
class StringReader : public ExactReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  // A short read moves `pos_` to the end and reports "EOF" when nothing was left, or "unexpected
  // EOF" when some bytes were left but too few.
  asio::awaitable<Error> ReadFull(asio::mutable_buffer buf) override {
    if (s_.size() - pos_ < buf.size()) {
      bool none = pos_ == s_.size();
      pos_ = s_.size();
      co_return Error(none ? "EOF" : "unexpected EOF");
    }
    std::memcpy(buf.data(), s_.data() + pos_, buf.size());
    pos_ += buf.size();
    co_return Error{};
  }
  // Public so the stream test can check exactly how many bytes the decoder asked for.
  std::size_t pos_ = 0;

 private:
  std::string s_;
};

TEST(Address, DecodesEachTypeAndLeavesTrailingBytes) {
  struct Case {
    std::string wire;
    std::uint8_t type;
    std::string host, text;
    std::size_t consumed;
  };
  // Each port is the last two bytes, big-endian: 0x20,0xfb is 8443 and 1,187 is 443. A domain
  // whose text is an IPv4 literal decodes as type 1. An IPv4-mapped IPv6 keeps type 4 but prints
  // as the bare IPv4 inside brackets.
  const Case cases[] = {
      {Bytes({1, 192, 0, 2, 10, 0x20, 0xfb, 'x'}), 1, "192.0.2.10", "192.0.2.10:8443", 7},
      {Bytes({3, 8}) + "10.0.0.1" + Bytes({0, 80}), 1, "10.0.0.1", "10.0.0.1:80", 12},
      {Bytes({3, 0, 1, 187, 'y'}), 3, "", ":443", 4},
      {Bytes({3, 11}) + "example.org" + Bytes({0, 53}), 3, "example.org", "example.org:53", 15},
      {Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}), 4, "1.2.3.4", "[1.2.3.4]:80", 19},
      {Bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), 4, "2001:db8::1", "[2001:db8::1]:256",
       19},
  };
  for (const auto& c : cases) {
    Address a;
    std::size_t consumed = 0;
    ASSERT_FALSE(Decode(c.wire, a, &consumed)) << c.text;
    EXPECT_EQ(a.AddressType, c.type) << c.text;
    EXPECT_EQ(a.Host(), c.host);
    EXPECT_EQ(a.String(), c.text);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(Address, NameLiteralKeepsNameAndReencodesAsIPv4) {
  Address a;
  ASSERT_FALSE(Decode(Bytes({3, 8}) + "10.0.0.1" + Bytes({0, 80}), a));
  EXPECT_EQ(a.DomainName, "10.0.0.1");
  std::string out;
  ASSERT_FALSE(a.WriteTo(out));
  EXPECT_EQ(out, Bytes({1, 10, 0, 0, 1, 0, 80}));
}

TEST(Address, DecodeErrors) {
  struct Case {
    std::string wire, error;
  };
  // A missing length byte after type 3 gives a message with no EOF suffix, while the other short
  // reads append the reader's error text.
  const Case cases[] = {
      {"", "unable to read ATYP EOF"},
      {Bytes({1, 1, 2}), "failed to read IPv4 unexpected EOF"},
      {Bytes({3}), "failed to read domain name length"},
      {Bytes({3, 5, 'a'}), "failed to read domain name unexpected EOF"},
      {Bytes({4, 1}), "failed to read IPv6 unexpected EOF"},
      {Bytes({5, 1, 2, 3}), "invalid ATYP 5"},
  };
  for (const auto& c : cases) {
    Address a;
    EXPECT_EQ(Decode(c.wire, a).Message(), c.error);
  }
}

TEST(Address, StreamDecodeConsumesOnlyTheEncoding) {
  asio::io_context io;
  // One type byte, one length byte, three name bytes and two port bytes make 7, so "rest" must
  // remain unread; the port bytes 1,0 give 256.
  StringReader reader(Bytes({3, 3}) + "a.b" + Bytes({1, 0}) + "rest");
  Address a;
  auto fut = asio::co_spawn(io, a.ReadFrom(reader), asio::use_future);
  io.run();
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(a.String(), "a.b:256");
  EXPECT_EQ(reader.pos_, 7u);
}

TEST(Address, Encoding) {
  Address v6;
  v6.AddressType = AtypIPv6;
  const std::uint8_t four[] = {1, 2, 3, 4};
  v6.IP = IP::V4(four);
  // Only the low 16 bits of the port are written: 70000 − 65536 = 4464 = 0x11,0x70. The IPv4 `IP`
  // is written as a 16-byte IPv4-mapped address because the type says IPv6.
  v6.Port = 70000;
  std::string out;
  ASSERT_FALSE(v6.WriteTo(out));
  EXPECT_EQ(out, Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x11, 0x70}));

  Address empty;
  EXPECT_EQ(empty.String(), "INVALID_ADDRESS_TYPE");
  EXPECT_EQ(empty.Host(), "INVALID_ADDRESS_TYPE");
  out.clear();
  EXPECT_EQ(empty.WriteTo(out).Message(), "invalid ATYP 0");

  // A Metadata over an address with type 0 fails to encode and leaves the buffer's existing
  // contents as they were.
  Metadata m(CommandConnect, std::make_shared<Address>(empty));
  std::string buf = "keep";
  EXPECT_TRUE(m.WriteTo(buf));
  EXPECT_EQ(buf, "keep");
}

TEST(ResolveAddr, Table) {
  struct Case {
    std::string in;
    std::string error;
    std::uint8_t type;
    std::size_t ip_len;
    std::string text;
  };
  // A bare host, a non-numeric port and an unbracketed colon fail. An IPv4-mapped IPv6 becomes
  // type 1 with 4 IP bytes. An empty host becomes a type 3 domain. A host of 255 bytes is
  // accepted, but 256 is rejected.
  const Case cases[] = {
      {"example.org", "resolve addr failed", 0, 0, ""},
      {"example.org:abc", "resolve addr failed to port abc", 0, 0, ""},
      {"a:b:80", "resolve addr failed", 0, 0, ""},
      {"[::ffff:1.2.3.4]:53", "", 1, 4, "1.2.3.4:53"},
      {"[::1]:80", "", 4, 16, "[::1]:80"},
      {":80", "", 3, 0, ":80"},
      {"1.2.3.4:-1", "", 1, 4, "1.2.3.4:-1"},
      {"x:2147483648", "resolve addr failed to port 2147483648", 0, 0, ""},
      {std::string(255, 'a') + ":1", "", 3, 0, std::string(255, 'a') + ":1"},
      {std::string(256, 'a') + ":1", "resolve addr failed to host length size 256", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ResolveAddr("tcp", c.in);
    EXPECT_EQ(r.err.Message(), c.error) << c.in;
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.address->AddressType, c.type) << c.in;
    EXPECT_EQ(r.address->IP.size(), c.ip_len) << c.in;
    EXPECT_EQ(r.address->String(), c.text);
    EXPECT_EQ(r.address->Network(), "tcp");
  }
  // `Port()` gives the port as decimal text.
  Metadata m(CommandConnect, ResolveAddr("tcp", "h:443").address);
  EXPECT_EQ(m.Port(), "443");
}

}  // namespace
}  // namespace ostrel::tunnel
