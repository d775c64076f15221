// UDP sessions through the relay controller: a SOCKS5 UDP client, the inbound server, the
// packet relay, a Trojan packet session to a loopback node and a loopback DNS server.
#include <gtest/gtest.h>

#include "controller/server.h"
#include "proxy/trojan/common.h"
#include "service/dns_server.h"
#include "service/trojan_node.h"
#include "testutil/dns_wire.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"
#include "testutil/sign_in.h"
#include "testutil/socks_udp.h"

namespace ostrel::controller {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;
using testutil::SocksUdpClient;

constexpr const char* kSecret = "udp relay secret";

class PacketRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ca = testutil::TestCA();  // trusted by the controller's TLS settings
    service::TrojanNodeOptions opts;
    opts.certificate = ca.Issue({"node.test"});
    opts.hashes = {trojan::Sha224(kSecret)};
    node = std::make_unique<service::TrojanNode>(peers.Executor(), std::move(opts));
    node->Start();
    dns = std::make_unique<service::DnsServer>(peers.Executor(), "127.0.0.1:0");
    dns->AddA("one.udp.test", "192.0.2.1");
    dns->AddA("two.udp.test", "192.0.2.2");
    dns->Start();

    auto r = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    ASSERT_FALSE(r.err) << r.err.Message();
    port = TestEngine::PortOf(r.server->Addr());
    relay = NewServer(r.server, nullptr, UserMode, engine.ctx, engine.logger);
    relay->Initial();
  }
  void TearDown() override {
    node->Stop();
    dns->Stop();
  }

  void signIn() { testutil::SignInWithNode(*relay, kSecret, node->Address()); }
  std::string ask(SocksUdpClient& client, const std::string& name, std::uint16_t id) {
    return testutil::AskA(client, dns->Port(), name, id);
  }
  bool logged(const std::string& line) { return engine.Logged(line); }
  std::size_t count(const std::string& line) { return engine.Count(line); }

  testutil::IoThread peers;  // node and DNS server
  TestEngine engine;
  std::unique_ptr<service::TrojanNode> node;
  std::unique_ptr<service::DnsServer> dns;
  std::shared_ptr<Server> relay;
  int port = 0;
};

// Queries and answers through the node; after the last answer the session times out, the
// relay ends, and the next query opens a new session with a new packet session.
TEST_F(PacketRelay, DnsExchangeThroughTheNode) {
  signIn();
  SocksUdpClient client("127.0.0.1", port);
  EXPECT_EQ(ask(client, "one.udp.test", 1), "192.0.2.1");
  EXPECT_EQ(ask(client, "two.udp.test", 2), "192.0.2.2");
  EXPECT_EQ(ask(client, "one.udp.test", 3), "192.0.2.1");
  EXPECT_EQ(node->PacketSessions(), 1u);
  EXPECT_EQ(dns->Queries(), 3u);

  ASSERT_TRUE(logged("socks udp session timeout, closed"));
  EXPECT_TRUE(logged("socks packet conn closed"));  // the relay's read of the ended session
  EXPECT_TRUE(logged("packet relay ends"));
  EXPECT_EQ(ask(client, "two.udp.test", 4), "192.0.2.2");
  EXPECT_EQ(node->PacketSessions(), 2u);
  EXPECT_EQ(count("socks new udp session from " + client.SourceText()), 2u);
}

TEST_F(PacketRelay, EmptyDatagramEndsTheRelay) {
  signIn();
  SocksUdpClient client("127.0.0.1", port);
  EXPECT_EQ(ask(client, "one.udp.test", 1), "192.0.2.1");
  client.SendTo("127.0.0.1", dns->Port(), "");
  ASSERT_TRUE(logged("packet relay ends"));
  ASSERT_TRUE(logged("socks udp session closed"));
  EXPECT_EQ(count("socks packet conn closed"), 0u);  // a clean end: no error line
  EXPECT_EQ(ask(client, "two.udp.test", 2), "192.0.2.2");
  EXPECT_EQ(node->PacketSessions(), 2u);
}

TEST_F(PacketRelay, BeforeSignInEverySessionIsClosed) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", dns->Port(), testutil::DnsQueryA("one.udp.test", 1));
  ASSERT_TRUE(logged("proxy failed to dial packet not unauthorized"));
  ASSERT_TRUE(logged("socks udp session closed"));
  EXPECT_FALSE(client.RecvRaw(300ms));
  EXPECT_EQ(node->Accepted(), 0u);

  signIn();
  EXPECT_EQ(ask(client, "one.udp.test", 2), "192.0.2.1");

  relay->SignOut();
  SocksUdpClient other("127.0.0.1", port);
  other.SendTo("127.0.0.1", dns->Port(), testutil::DnsQueryA("one.udp.test", 3));
  EXPECT_TRUE(WaitFor([&] { return count("proxy failed to dial packet not unauthorized") == 2; }));
}

TEST_F(PacketRelay, UnreachableNodeClosesTheSession) {
  signIn();
  node->SetMode(service::TrojanNode::Mode::Refuse);
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", dns->Port(), testutil::DnsQueryA("one.udp.test", 1));
  ASSERT_TRUE(
      WaitFor([&] { return engine.sink->Text().find("proxy failed to dial packet ") != std::string::npos; }, 30s))
      << engine.sink->Text();
  // A node race can outlast the session's 5 s without a reply: either way the session ends.
  EXPECT_TRUE(
      WaitFor([&] { return count("socks udp session closed") + count("socks udp session timeout, closed") == 1; }));
  EXPECT_FALSE(client.RecvRaw(300ms));
}

TEST_F(PacketRelay, NodeGoingAwayEndsTheRelay) {
  signIn();
  SocksUdpClient client("127.0.0.1", port);
  EXPECT_EQ(ask(client, "one.udp.test", 1), "192.0.2.1");
  node->Stop();
  ASSERT_TRUE(logged("packet relay ends"));
  EXPECT_TRUE(WaitFor([&] {
    return engine.sink->Text().find("failed to parse udp packet addr ") != std::string::npos;
  })) << engine.sink->Text();
  EXPECT_TRUE(logged("socks udp session closed"));
}

TEST_F(PacketRelay, CancellationShutsRelaysDown) {
  signIn();
  SocksUdpClient client("127.0.0.1", port);
  EXPECT_EQ(ask(client, "one.udp.test", 1), "192.0.2.1");
  relay->Cancel();
  EXPECT_TRUE(logged("shutting down packet reply"));
  EXPECT_TRUE(WaitFor([&] { return count("exiting") == 2; }));  // both relay loops
  EXPECT_TRUE(logged("socks udp session closed"));
}

}  // namespace
}  // namespace ostrel::controller
