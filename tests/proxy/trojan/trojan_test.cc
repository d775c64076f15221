#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/trojan/client.h"
#include "service/trojan_node.h"
#include "testutil/loopback.h"
#include "testutil/net_peers.h"

namespace ostrel::trojan {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tcp = asio::ip::tcp;

// as_tuple makes awaited operations return an error code alongside their result instead of
// throwing.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Each byte becomes two digits, high nibble first, so a byte 0x1f becomes "1f". Comparing hex
// strings makes mismatches print readably.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Each value is narrowed to char, so values from 128 to 255 keep their low eight bits.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A TLS server that hands its accepted, handshaken connections to the test.
class TlsPeer {
 public:
  // The peer listens on an ephemeral loopback port with the shared test certificate. Accept yields
  // null when the accept or the server-side handshake fails, so callers check it before use.
  TlsPeer(asio::any_io_executor ex, const service::CertKey& cert)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ctx_(testutil::ServerContext(cert)) {}
  std::string Address() const { return testutil::EndpointText(acceptor_.local_endpoint()); }
  asio::awaitable<std::unique_ptr<TLSConn>> Accept() {
    auto [ec, sock] = co_await acceptor_.async_accept(kUse);
    if (ec) co_return nullptr;
    auto conn = std::make_unique<TLSConn>(std::move(sock), ctx_, TLSConn::Role::Server);
    if (co_await conn->Handshake()) co_return nullptr;
    co_return conn;
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

// Reads until end of stream (or error); returns everything read.
asio::awaitable<std::string> ReadAll(tunnel::Conn& conn) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto r = co_await conn.Read(asio::buffer(buf));
    // A read's bytes are kept before its error is checked, so data returned together with the end
    // of stream is not lost.
    out.append(buf.data(), r.n);
    if (r.err) co_return out;
  }
}

class TrojanTest : public ::testing::Test {
 protected:
  TrojanTest()
      : ca_(service::CertificateAuthority::Create("ostrel test ca")),
        cert_(ca_.Issue({"node.test", "127.0.0.1"})),
        clientCtx_(testutil::ClientContext(ca_.CertPem())),
        hash_(Sha224("correct horse")) {}

  std::unique_ptr<service::TrojanNode> StartNode(std::map<std::string, std::string> hosts = {}) {
    service::TrojanNodeOptions opts;
    opts.certificate = cert_;
    opts.hashes = {hash_};
    opts.hosts = std::move(hosts);
    auto node = std::make_unique<service::TrojanNode>(io_.Executor(), std::move(opts));
    node->Start();
    return node;
  }

  // The default name node.test is in the certificate, so verification passes unless a test passes
  // another name.
  asio::awaitable<DialResult> DialNode(std::string address, std::string name = "node.test",
                                       std::chrono::nanoseconds timeout = 10s) {
    return Dial("tcp", std::move(address), std::move(name), timeout, clientCtx_);
  }

  testutil::IoThread io_;
  service::CertificateAuthority ca_;
  service::CertKey cert_;
  std::shared_ptr<asio::ssl::context> clientCtx_;
  std::string hash_;
};

// 56 lowercase hex characters encode the 28 bytes of a SHA-224 digest, and the same password
// always yields the same string.
TEST(Sha224, LowerCaseHexDigest) {
  EXPECT_EQ(Sha224("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(Sha224(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  for (const char* password : {"correct horse", "P@SSWORD", ""}) {
    auto h = Sha224(password);
    EXPECT_EQ(h, Sha224(password));
    EXPECT_EQ(h.size(), 56u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

// What a node receives: the header right after the handshake, in the same TLS record as
// the first payload bytes, and nothing else.
TEST_F(TrojanTest, HeaderBytesAsTheNodeSeesThem) {
  TlsPeer peer(io_.Executor(), cert_);
  struct Case {
    std::string name;
    bool packet;
    std::string target;
    std::string payload;
    std::string wire;  // what follows hash CRLF
  };
  const Case cases[] = {
      {"connect, empty payload", false, "example.test:443", "",
       Bytes({1, 3, 12}) + "example.test" + Bytes({0x01, 0xbb}) + "\r\n"},
      {"connect with request", false, "192.0.2.1:80", "GET / HTTP/1.1\r\n\r\n",
       Bytes({1, 1, 192, 0, 2, 1, 0, 80}) + "\r\nGET / HTTP/1.1\r\n\r\n"},
      {"connect ipv6", false, "[2001:db8::1]:8080", "",
       Bytes({1, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}) + "\r\n"},
      {"packet, first datagram", true, "192.0.2.53:53", "ping",
       Bytes({3, 1, 0, 0, 0, 0, 0, 0}) + "\r\n" + Bytes({1, 192, 0, 2, 53, 0, 53, 0, 4}) + "\r\nping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      // Accept and dial are awaited together because neither can complete the TLS handshake
      // without the other.
      auto [server, dialed] = co_await (peer.Accept() && DialNode(peer.Address()));
      if (!server || dialed.err)
        co_return std::pair{std::string("setup failed: ") + dialed.err.Message(), std::string()};
      if (c.packet) {
        auto pc = DialPacket(hash_, std::move(dialed.conn));
        auto target = tunnel::ResolveAddr("udp", c.target);
        co_await pc->WriteWithMetadata(c.payload, std::make_shared<tunnel::Metadata>(0, target.address));
        std::vector<char> buf(64 * 1024);
        // A single server read must return header and payload together. After Close, ReadAll shows
        // that nothing else follows.
        auto first = co_await server->Read(asio::buffer(buf));
        pc->Close();
        co_return std::pair{std::string(buf.data(), first.n),
                            std::string(buf.data(), first.n) + co_await ReadAll(*server)};
      }
      auto res = DialConn(hash_, c.target, std::move(dialed.conn));
      if (res.err) co_return std::pair{res.err.Message(), std::string()};
      auto w = co_await res.conn->Write(asio::buffer(c.payload));
      // The empty-payload case still expects the full header, so even a zero-byte first write
      // sends it.
      EXPECT_EQ(w.n, c.payload.size());
      std::vector<char> buf(64 * 1024);
      auto first = co_await server->Read(asio::buffer(buf));
      res.conn->Close();
      co_return std::pair{std::string(buf.data(), first.n),
                          std::string(buf.data(), first.n) + co_await ReadAll(*server)};
    };
    auto [first, all] = io_.Run(run());
    const std::string want = hash_ + "\r\n" + c.wire;
    EXPECT_EQ(Hex(first), Hex(want)) << "first read";
    EXPECT_EQ(Hex(all), Hex(want)) << "whole stream";
  }
}

// Only the first write carries the header, even when two writes start together.
TEST_F(TrojanTest, HeaderLeavesOnceWithRacingWrites) {
  TlsPeer peer(io_.Executor(), cert_);
  auto run = [&]() -> asio::awaitable<std::string> {
    auto [server, dialed] = co_await (peer.Accept() && DialNode(peer.Address()));
    auto res = DialConn(hash_, "192.0.2.1:80", std::move(dialed.conn));
    auto& conn = *res.conn;
    // The two writes start concurrently, and their counts add up to 5 + 6 = 11. The stream must
    // hold the header once, followed by both payloads in the order the writes started.
    auto [a, b] = co_await (conn.Write(asio::buffer(std::string_view("first"))) &&
                            conn.Write(asio::buffer(std::string_view("second"))));
    EXPECT_EQ(a.n + b.n, 11u);
    conn.Close();
    co_return co_await ReadAll(*server);
  };
  auto got = io_.Run(run());
  const std::string header = hash_ + "\r\n" + Bytes({1, 1, 192, 0, 2, 1, 0, 80}) + "\r\n";
  EXPECT_EQ(got, header + "firstsecond");
}

// A stream through the node to a loopback echo target, by IP and by a name the node knows,
// with bytes flowing both ways at once and a half-close at the end.
TEST_F(TrojanTest, StreamThroughNodeToEcho) {
  testutil::TcpEcho echo(io_.Executor());
  // The echo's port is the text after the last colon. It is reused with the name echo.test, which
  // the node maps to 127.0.0.1.
  std::string echoPort = echo.Address().substr(echo.Address().rfind(':') + 1);
  auto node = StartNode({{"echo.test", "127.0.0.1"}});
  for (const std::string& target : {echo.Address(), "echo.test:" + echoPort}) {
    SCOPED_TRACE(target);
    auto run = [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
      auto dialed = co_await DialNode(node->Address());
      if (dialed.err) co_return std::pair{std::size_t{0}, false};
      auto res = DialConn(hash_, target, std::move(dialed.conn));
      std::string payload(4 << 20, '\0');
      // i * 131 repeats every 256 bytes, and the i >> 12 term shifts it every 4096 bytes, so
      // misplaced blocks do not compare equal.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 12));
      auto& conn = *res.conn;
      auto writer = [&]() -> asio::awaitable<void> {
        co_await conn.Write(asio::buffer(payload.data(), 100));
        // After a 100-byte first write, the rest goes out in 300000-byte chunks; the last one is
        // 4194204 - 13 * 300000 = 294204 bytes.
        for (std::size_t off = 100; off < payload.size(); off += 300000) {
          co_await conn.Write(asio::buffer(payload.data() + off, std::min<std::size_t>(300000, payload.size() - off)));
        }
        // Half-closing lets the echo finish its side, which ends ReadAll on the reading half.
        conn.CloseWrite();
      };
      auto back = co_await (writer() && ReadAll(conn));
      conn.Close();
      co_return std::pair{back.size(), back == payload};
    };
    auto [size, same] = io_.Run(run());
    EXPECT_EQ(size, 4u << 20);
    EXPECT_TRUE(same);
  }
  // One connect session is counted per target.
  EXPECT_EQ(node->ConnectSessions(), 2u);
}

// Datagrams both ways through the node to a loopback UDP echo.
TEST_F(TrojanTest, PacketsThroughNodeToUdpEcho) {
  testutil::UdpEcho echo(io_.Executor());
  auto node = StartNode();
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto dialed = co_await DialNode(node->Address());
    if (dialed.err) co_return out;
    auto pc = DialPacket(hash_, std::move(dialed.conn));
    auto target = tunnel::ResolveAddr("udp", echo.Address());
    auto md = std::make_shared<tunnel::Metadata>(0, target.address);
    // The 8192-byte payload equals the read limit, so a datagram of exactly the limit is accepted.
    for (std::string payload : {std::string("one"), std::string(8192, 'x'), std::string("three")}) {
      auto w = co_await pc->WriteWithMetadata(payload, md);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, payload.size());
      auto r = co_await pc->ReadWithMetadata(8192);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.payload, payload);
      if (r.metadata) {
        out.push_back(r.metadata->String() + " " + r.metadata->Network() + " " + std::to_string(r.metadata->Command));
      }
    }
    pc->Close();
    co_return out;
  };
  auto got = io_.Run(run());
  // Replies carry the echo's address, network udp and command 3, and all three datagrams share one
  // packet session.
  std::string want = echo.Address() + " udp 3";
  EXPECT_THAT(got, ::testing::ElementsAre(want, want, want));
  EXPECT_EQ(node->PacketSessions(), 1u);
}

// Frames from a node that break the rules, one read after another.
TEST_F(TrojanTest, IncomingFrameFaults) {
  TlsPeer peer(io_.Executor(), cert_);
  // addr is a 7-byte IPv4 address with its port. frame appends a big-endian two-byte length, the
  // separator that should be CRLF, and len fill bytes.
  const std::string addr = Bytes({1, 127, 0, 0, 1, 0, 53});
  auto frame = [&](std::size_t len, const std::string& sep, char fill) {
    return addr + Bytes({static_cast<int>(len >> 8), static_cast<int>(len & 255)}) + sep + std::string(len, fill);
  };
  struct Case {
    std::string name;
    std::string stream;  // what the node sends before closing
    std::size_t limit;
    std::vector<std::string> results;  // payload or error text, read by read
  };
  // In the first case, 9000 exceeds 8192, yet that frame is consumed, so "bbb" follows. In the
  // fourth, only one length byte arrives. In the fifth, 15 bytes cut the 10-byte payload after 4,
  // since address, length and CRLF take 7 + 2 + 2 = 11.
  const Case cases[] = {
      {"9000-byte payload is consumed and refused",
       frame(9000, "\r\n", 'a') + frame(3, "\r\n", 'b'),
       8192,
       {"error: incoming packet size is too large", "bbb",
        "error: failed to parse udp packet addr unable to read ATYP EOF"}},
      {"payload over the caller's limit",
       frame(200, "\r\n", 'a') + frame(8192, "\r\n", 'c'),
       100,
       {"error: incoming packet size is too large", "error: incoming packet size is too large"}},
      {"bytes after the length are not CRLF", frame(3, "\n\r", 'a'), 8192, {"error: failed to read CRLF"}},
      {"stream ends inside the length", addr + Bytes({0}), 8192, {"error: failed to read length unexpected EOF"}},
      {"stream ends inside the payload",
       frame(10, "\r\n", 'a').substr(0, 15),
       8192,
       {"error: failed to read payload unexpected EOF"}},
      {"undecodable address", Bytes({9, 0, 0}), 8192, {"error: failed to parse udp packet addr invalid ATYP 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto [server, dialed] = co_await (peer.Accept() && DialNode(peer.Address()));
      if (!server || dialed.err) co_return out;
      auto pc = DialPacket(hash_, std::move(dialed.conn));
      co_await server->Write(asio::buffer(c.stream));
      // Half-closing lets the read after the last frame hit end of stream.
      server->CloseWrite();
      // The loop reads exactly as many times as there are expected results.
      for (std::size_t i = 0; i < c.results.size(); ++i) {
        auto r = co_await pc->ReadWithMetadata(c.limit);
        out.push_back(r.err ? "error: " + r.err.Message() : r.payload);
      }
      pc->Close();
      co_return out;
    };
    EXPECT_EQ(io_.Run(run()), c.results);
  }
}

// Dial failures: untrusted or mismatched certificates, stalling, resetting and refusing nodes.
TEST_F(TrojanTest, DialFailures) {
  auto node = StartNode();
  auto otherCa = service::CertificateAuthority::Create("somebody else");
  service::TrojanNodeOptions foreignOpts;
  foreignOpts.certificate = otherCa.Issue({"node.test"});
  foreignOpts.hashes = {hash_};
  service::TrojanNode foreign(io_.Executor(), foreignOpts);
  foreign.Start();

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string address;
    std::string serverName;
    std::string errPrefix;
    std::string errSuffix;
  };
  const std::string nodeAddr = node->Address();
  const std::string foreignAddr = foreign.Address();
  // The cases run in order against one node: the certificate cases come first, while it serves
  // normally, and then each setup switches its mode for the cases that follow.
  const Case cases[] = {
      {"certificate from a CA outside the trust store", [] {}, foreignAddr, "node.test",
       "tls: failed to verify certificate: ", "unable to get local issuer certificate"},
      {"name not in the certificate", [] {}, nodeAddr, "other.test",
       "tls: failed to verify certificate: ", "hostname mismatch"},
      {"stalling node", [&] { node->SetMode(service::TrojanNode::Mode::Stall); }, nodeAddr, "node.test",
       "dial tcp " + nodeAddr, ": i/o timeout"},
      {"resetting node", [&] { node->SetMode(service::TrojanNode::Mode::Reset); }, nodeAddr, "node.test", "", ""},
      {"refusing node", [&] { node->SetMode(service::TrojanNode::Mode::Refuse); }, nodeAddr, "node.test",
       "dial tcp " + nodeAddr + ": connect: ", "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    io_.Run([]() -> asio::awaitable<void> { co_return; }());  // let the mode change land
    auto start = std::chrono::steady_clock::now();
    // The 1500 ms dial timeout bounds the stalling case, and an elapsed time under 10 s shows that
    // no case waited longer.
    auto res = io_.Run(DialNode(c.address, c.serverName, 1500ms));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(res.conn);
    // For the resetting node, the empty prefix and suffix accept any error text, as long as an
    // error is returned.
    ASSERT_TRUE(res.err);
    EXPECT_THAT(res.err.Message(), StartsWith(c.errPrefix));
    EXPECT_THAT(res.err.Message(), EndsWith(c.errSuffix));
    EXPECT_LT(elapsed, 10s);
  }
}

// A wrong password: the node hangs up without a byte.
TEST_F(TrojanTest, WrongPasswordIsHungUp) {
  testutil::TcpEcho echo(io_.Executor());
  auto node = StartNode();
  // The node closes without sending anything, so ReadAll returns an empty string and no connect
  // session is counted.
  auto run = [&]() -> asio::awaitable<std::string> {
    auto dialed = co_await DialNode(node->Address());
    auto res = DialConn(Sha224("wrong"), echo.Address(), std::move(dialed.conn));
    co_await res.conn->Write(asio::buffer(std::string_view("hello")));
    auto r = co_await ReadAll(*res.conn);
    co_return r;
  };
  EXPECT_EQ(io_.Run(run()), "");
  EXPECT_EQ(node->ConnectSessions(), 0u);
}

TEST_F(TrojanTest, DialConnRefusesBadTargets) {
  TlsPeer peer(io_.Executor(), cert_);
  // A target with no port, a named port or an unclosed bracket is refused by DialConn. DialConn
  // also closes the node connection, so the peer reads nothing before the "|".
  for (const char* target : {"no-port", "host:http", "[::1:80"}) {
    SCOPED_TRACE(target);
    auto run = [&]() -> asio::awaitable<std::string> {
      auto [server, dialed] = co_await (peer.Accept() && DialNode(peer.Address()));
      auto res = DialConn(hash_, target, std::move(dialed.conn));
      EXPECT_FALSE(res.conn);
      // The node connection was closed with the failure.
      co_return (co_await ReadAll(*server)) + "|" + res.err.Message();
    };
    auto got = io_.Run(run());
    EXPECT_THAT(got, StartsWith("|resolve addr failed"));
  }
}

// A second connection to the same node resumes the TLS session of the first.
TEST_F(TrojanTest, ResumesSessionWithNode) {
  testutil::TcpEcho echo(io_.Executor());
  auto node = StartNode();
  // All three dials share clientCtx_ and the same node. Resumed() is read right after each dial,
  // so the first call returns false and the next two return true.
  auto once = [&]() -> asio::awaitable<bool> {
    auto dialed = co_await DialNode(node->Address());
    if (dialed.err) co_return false;
    bool resumed = dialed.conn->Resumed();
    auto res = DialConn(hash_, echo.Address(), std::move(dialed.conn));
    co_await res.conn->Write(asio::buffer(std::string_view("x")));
    char c;
    co_await res.conn->Read(asio::buffer(&c, 1));  // the node's session tickets come first
    res.conn->Close();
    co_return resumed;
  };
  EXPECT_FALSE(io_.Run(once()));
  EXPECT_TRUE(io_.Run(once()));
  EXPECT_TRUE(io_.Run(once()));
}

}  // namespace
}  // namespace ostrel::trojan
