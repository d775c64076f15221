/*
 * Exercises the TCP side of the inbound server: SOCKS5 CONNECT clients and plain or CONNECT HTTP
 * clients are handshaken, answered and queued with their target metadata until AcceptConn takes
 * them. Broken clients are logged and closed while the server keeps serving, and an associate
 * request is answered with the bound address, its connection held until the client closes it.
 * Cancelling the context makes every accept fail with the closed error, and NewServer's errors
 * name whichever listener could not be opened. The fixture opens the server on an ephemeral
 * loopback port, drives it with raw TCP clients and blocks on futures from coroutines spawned on
 * strands of engine.io.
 */
#include "proxy/socks/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "common/log/logger.h"
#include "proxy/socks/http.h"
#include "testutil/engine.h"
#include "testutil/raw_client.h"

namespace ostrel::socks {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;

class SocksServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    ASSERT_FALSE(r.err) << r.err.Message();
    server = r.server;
    port = TestEngine::PortOf(server->Addr());
  }

  std::future<AcceptConnResult> acceptAsync() {
    return asio::co_spawn(asio::make_strand(engine.io), server->AcceptConn(), asio::use_future);
  }
  AcceptConnResult accept() {
    auto f = acceptAsync();
    // This returns an error result instead of throwing, so a hang shows up as a failed err check.
    if (f.wait_for(20s) != std::future_status::ready) return {nullptr, Error("timed out")};
    return f.get();
  }
  bool logged(const std::string& line) { return engine.Logged(line); }

  TestEngine engine;
  // These references alias the engine's members, so they must stay declared after engine, which is
  // initialized first.
  std::shared_ptr<log::MemorySink>& sink = engine.sink;
  asio::io_context& io = engine.io;
  std::shared_ptr<Context>& ctx = engine.ctx;
  std::shared_ptr<log::Logger>& logger = engine.logger;
  std::shared_ptr<Server> server;
  int port = 0;
};

// Every case gets a new client. The server answers the greeting with method 0 and a 10-byte
// connect reply before the connection is queued.
TEST_F(SocksServer, ConnectRequestsAreQueuedWithTheirTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;  // sent one by one
    std::string target;
  };
  // Method 0 is chosen even when the greeting offers only method 2, and the request's version byte
  // is not checked. In the IPv6 case the port bytes 1, 0 give port 256, and the segmented case
  // splits both greeting and request.
  const Case cases[] = {
      {"ipv4", {Greeting() + ConnectIPv4(192, 0, 2, 10, 8443)}, "192.0.2.10:8443"},
      {"only user/password offered", {Bytes({5, 1, 2}) + ConnectIPv4(192, 0, 2, 1, 80)}, "192.0.2.1:80"},
      {"request VER 4", {Greeting() + Bytes({4, 1, 0, 1, 198, 51, 100, 7, 0, 53})}, "198.51.100.7:53"},
      {"name", {Greeting() + ConnectName("example.org", 443)}, "example.org:443"},
      {"ipv6",
       {Greeting() + Bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0})},
       "[2001:db8::1]:256"},
      {"head and address in separate segments",
       {Bytes({5}), Bytes({1, 0}), Bytes({5, 1, 0}), Bytes({1, 203, 0, 113}), Bytes({9, 0, 80})},
       "203.0.113.9:80"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    for (const auto& s : c.segments) {
      ASSERT_TRUE(client.Send(s));
      std::this_thread::sleep_for(5ms);  // lets each segment travel on its own
    }
    EXPECT_EQ(client.Read(2), Bytes({5, 0})) << c.name;
    EXPECT_EQ(client.Read(10), ConnectReply()) << c.name;
    auto r = accept();
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    ASSERT_TRUE(r.conn->Metadata());
    EXPECT_EQ(r.conn->Metadata()->Command, tunnel::CommandConnect);
    EXPECT_EQ(r.conn->Metadata()->String(), c.target) << c.name;
    // Payload() lives on the socks Conn, and a SOCKS client leaves it empty, unlike the plain HTTP
    // case below.
    auto* sc = dynamic_cast<Conn*>(r.conn.get());
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->Payload(), "");
    EXPECT_EQ(r.conn->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
    r.conn->Close();
  }
}

// Bytes sent in the same segment as the request must stay in the stream. The client reads exactly
// the 2 + 10 reply bytes, and the accepted conn's first read returns the rest.
TEST_F(SocksServer, QueuedConnectionCarriesTheClientStream) {
  RawClient client(port);
  client.Send(Greeting() + ConnectIPv4(192, 0, 2, 10, 80) + "early bytes");
  EXPECT_EQ(client.Read(12), Bytes({5, 0}) + ConnectReply());
  auto r = accept();
  ASSERT_FALSE(r.err);
  // Bytes sent right behind the request are not eaten by the handshake.
  char buf[64];
  auto read = asio::co_spawn(r.conn->get_executor(), r.conn->Read(asio::buffer(buf)), asio::use_future).get();
  ASSERT_FALSE(read.err);
  EXPECT_EQ(std::string(buf, read.n), "early bytes");
  r.conn->Close();
  // Closing the accepted conn closes the client's socket.
  EXPECT_TRUE(client.ClosedByPeer());
}

// A plain request gets no reply: its absolute URL is cut to the path, and the request is kept as
// payload together with the bytes behind it. CONNECT is answered with the OK status and leaves the
// payload empty.
TEST_F(SocksServer, HttpClientsAreQueuedWithTheirTargetAndPayload) {
  struct Case {
    const char* name;
    std::string send;
    std::string reply;  // what the client receives before the relay takes over
    std::string target;
    std::string payload;
  };
  const Case cases[] = {
      {"plain request", "GET http://192.0.2.10:8080/a HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\nnext", "",
       "192.0.2.10:8080", "GET /a HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\nnext"},
      {"CONNECT", "CONNECT example.org:443 HTTP/1.1\r\n\r\n", std::string(httpStatusOK), "example.org:443", ""},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.Send(c.send);
    EXPECT_EQ(client.Read(c.reply.size()), c.reply) << c.name;
    auto r = accept();
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.conn->Metadata()->Command, tunnel::CommandConnect);
    EXPECT_EQ(r.conn->Metadata()->String(), c.target) << c.name;
    auto* sc = dynamic_cast<Conn*>(r.conn.get());
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->Payload(), c.payload) << c.name;
    r.conn->Close();
  }
  EXPECT_TRUE(logged("http connection"));
}

// Clearing the sink per case keeps logged() from matching another case's line. When vanish is set,
// the client half-closes so the server sees EOF, and ReadToEnd must find the connection closed by
// the server after exactly the reply bytes.
TEST_F(SocksServer, BadClientsAreLoggedAndClosed) {
  struct Case {
    const char* name;
    std::string send;
    bool vanish;        // client closes its side after sending
    std::string reply;  // what the client receives before the close
    std::string line;
  };
  // The cases show that the first byte picks the parser: 5 leads to the SOCKS handshake, and
  // anything else, SOCKS4 included, goes to HTTP. {5, 0} is received only when the greeting
  // completed before the failure.
  const Case cases[] = {
      {"nothing sent", "", true, "", "failed to read socks first char EOF"},
      {"greeting cut before NMETHODS", Bytes({5}), true, "",
       "socks failed to handshake with client failed to read NMETHODS EOF"},
      {"methods cut short", Bytes({5, 3, 0}), true, "",
       "socks failed to handshake with client socks failed to read methods unexpected EOF"},
      {"request head cut short", Greeting() + Bytes({5, 1}), true, Bytes({5, 0}),
       "socks failed to handshake with client failed to read command unexpected EOF"},
      {"IPv4 address cut short", Greeting() + Bytes({5, 1, 0, 1, 127, 0}), true, Bytes({5, 0}),
       "socks failed to handshake with client failed to read IPv4 unexpected EOF"},
      {"unknown ATYP", Greeting() + Bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), false, Bytes({5, 0}),
       "socks failed to handshake with client invalid ATYP 5"},
      {"BIND", Greeting() + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), false, Bytes({5, 0}), "unknown socks command 2"},
      {"command 9", Greeting() + Bytes({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), false, Bytes({5, 0}),
       "unknown socks command 9"},
      {"SOCKS4", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), false, "",
       "failed to http connection malformed HTTP request: bad method"},
      {"HTTP without a host", "GET / HTTP/1.0\r\n\r\n", false, "",
       "failed to http connection malformed HTTP request: missing host"},
      {"HTTP head cut short", "GET http://h/ HTTP/1.1\r\n", true, "", "failed to http connection unexpected EOF"},
  };
  for (const auto& c : cases) {
    sink->Clear();
    RawClient client(port);
    if (!c.send.empty()) client.Send(c.send);
    if (c.vanish) client.ShutdownWrite();
    std::string got;
    EXPECT_TRUE(client.ReadToEnd(got)) << c.name << ": connection left open";
    EXPECT_EQ(got, c.reply) << c.name;
    // On failure the sink's whole text is printed, to show what was logged instead.
    EXPECT_TRUE(logged(c.line)) << c.name << ": log was\n" << sink->Text();
  }
  // The server still serves.
  RawClient good(port);
  good.Send(Greeting() + ConnectIPv4(127, 0, 0, 1, 9));
  EXPECT_EQ(good.Read(12), Bytes({5, 0}) + ConnectReply());
}

TEST_F(SocksServer, AssociateRepliesWithLocalAddressAndWaitsForClose) {
  RawClient client(port);
  client.Send(Greeting() + Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client.Read(12), Bytes({5, 0}) + Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port));
  client.Close();
  EXPECT_TRUE(logged("socks udp session ends"));
}

TEST_F(SocksServer, QueueHoldsConnectionsUntilTheRelayTakesThem) {
  constexpr int kClients = kQueueCapacity + 3;  // the last ones wait inside their tasks
  std::vector<RawClient> clients;
  // Every client gets its replies before any accept, so a full queue does not hold back the
  // handshake.
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(port);
    clients.back().Send(Greeting() + ConnectIPv4(192, 0, 2, 1, 1000 + i));
    EXPECT_EQ(clients.back().Read(12), Bytes({5, 0}) + ConnectReply());
  }
  std::set<std::string> targets;
  for (int i = 0; i < kClients; ++i) {
    auto r = accept();
    ASSERT_FALSE(r.err) << i;
    targets.insert(r.conn->Metadata()->String());
    r.conn->Close();
  }
  // Ports 1000 + i make every target distinct, so the set size proves no connection was lost or
  // accepted twice.
  EXPECT_EQ(targets.size(), std::size_t{kClients});
}

// A pending AcceptConn ends with the closed error once the context is cancelled. Later AcceptConn
// and AcceptPacket calls fail at once with the same error.
TEST_F(SocksServer, CancellationEndsAcceptsAndTheAcceptTask) {
  auto pending = acceptAsync();
  ctx->Cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().err.Message(), "socks server closed");
  EXPECT_EQ(accept().err.Message(), "socks server closed");
  auto packet = asio::co_spawn(asio::make_strand(io), server->AcceptPacket(), asio::use_future);
  ASSERT_EQ(packet.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(packet.get().err.Message(), "socks server closed");
  EXPECT_TRUE(logged("exiting"));
}

TEST_F(SocksServer, OpeningFailuresNameTheSocket) {
  // TCP port taken.
  auto taken = NewServer(server->Addr(), io.get_executor(), ctx, logger);
  ASSERT_TRUE(taken.err);
  EXPECT_EQ(taken.err.Message().rfind("failed to create tcp listener listen tcp " + server->Addr() + ": bind: ", 0), 0u)
      << taken.err.Message();

  // UDP port taken, TCP free: the TCP listener opened first is closed again.
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(udp.local_endpoint().port());
  auto r = NewServer(addr, io.get_executor(), ctx, logger);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("failed to create udp listener listen udp " + addr + ": bind: ", 0), 0u)
      << r.err.Message();
  asio::ip::tcp::acceptor again(io);
  again.open(asio::ip::tcp::v4());
  boost::system::error_code ec;
  // Binding a TCP acceptor to that port succeeds only if the failed NewServer closed its TCP
  // listener again. Passing ec keeps a bind failure from throwing.
  again.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), udp.local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();

  // An address with no port fails already at the TCP listener.
  auto bad = NewServer("127.0.0.1", io.get_executor(), ctx, logger);
  EXPECT_EQ(bad.err.Message().rfind("failed to create tcp listener ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::socks
