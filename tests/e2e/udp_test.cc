// UDP ASSOCIATE end to end: a SOCKS5 UDP client asks a loopback DNS server through the local
// proxy and Debian's trojan as the node; and ostrel-headless refusing UDP before sign-in.
#include <gtest/gtest.h>

#include "controller/server.h"
#include "e2e/e2e_support.h"
#include "proxy/trojan/common.h"
#include "service/dns_server.h"
#include "testutil/dns_wire.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"
#include "testutil/sign_in.h"
#include "testutil/socks_udp.h"
#include "testutil/trojan_process.h"

namespace ostrel::testutil {
namespace {

using namespace std::chrono_literals;

// Serves both as the trojan node's password and as the secret the relay signs in with, so the two
// always match.
constexpr const char* kSecret = "udp e2e secret";

TEST(UdpEndToEnd, DnsThroughDebianTrojanNode) {
  const auto& ca = TestCA();
  IoThread peers;
  service::DnsServer dns(peers.Executor(), "127.0.0.1:0");
  dns.AddA("debian.udp.test", "192.0.2.53");
  dns.Start();
  // The third argument is the node's fallback port for unrecognised clients; here it is a free,
  // unused port.
  auto node = TrojanProcess::Server(ca.Issue({"node.test"}), kSecret, FreeTcpPort());

  TestEngine engine;
  auto inbound = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
  ASSERT_FALSE(inbound.err) << inbound.err.Message();
  auto relay = controller::NewServer(inbound.server, nullptr, controller::UserMode, engine.ctx, engine.logger);
  relay->Initial();
  // The relay must be signed in before any datagram is sent; the headless test below shows that
  // packet dials are refused before sign-in.
  SignInWithNode(*relay, kSecret, node.Address());

  SocksUdpClient client("127.0.0.1", TestEngine::PortOf(inbound.server->Addr()));
  // Five queries with distinct ids go over one association, and a server count of exactly 5 shows
  // that each one reached it.
  for (std::uint16_t id = 1; id <= 5; ++id) EXPECT_EQ(AskA(client, dns.Port(), "debian.udp.test", id), "192.0.2.53");
  EXPECT_EQ(dns.Queries(), 5u);

  client.SendTo("127.0.0.1", dns.Port(), "");  // an empty datagram ends the relay
  EXPECT_TRUE(engine.Logged("packet relay ends"));
  EXPECT_TRUE(engine.Logged("socks udp session closed"));
  // After the relay has ended, the same client's sixth query still gets an answer, so a new relay
  // starts on demand.
  EXPECT_EQ(AskA(client, dns.Port(), "debian.udp.test", 6), "192.0.2.53");
  engine.ctx->Cancel();
  dns.Stop();
}

TEST(UdpEndToEnd, HeadlessRefusesUdpBeforeSignIn) {
  IoThread peers;
  service::DnsServer dns(peers.Executor(), "127.0.0.1:0");
  dns.AddA("early.udp.test", "192.0.2.1");
  dns.Start();
  int port = 0;
  std::unique_ptr<HeadlessProcess> proc(StartDebugHeadless(LoopbackProfile, port));
  ASSERT_TRUE(proc) << "ostrel-headless did not start";

  SocksUdpClient client("127.0.0.1", port);
  EXPECT_EQ(client.AssociateReply(), Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port));
  for (std::uint16_t id = 1; id <= 2; ++id) {
    // The mark is taken before each send, so WaitLine searches only output written afterwards and
    // the second round cannot match lines from the first.
    const auto mark = proc->OutputSize();
    client.SendTo("127.0.0.1", dns.Port(), DnsQueryA("early.udp.test", id));
    EXPECT_TRUE(proc->WaitLine("proxy failed to dial packet not unauthorized", mark)) << proc->Output();
    EXPECT_TRUE(proc->WaitLine("socks udp session closed", mark)) << proc->Output();
  }
  // No reply may arrive within 300 ms, and a server count of zero shows that the refused datagrams
  // never left the process.
  EXPECT_FALSE(client.RecvRaw(300ms));
  EXPECT_EQ(dns.Queries(), 0u);
  // Closing the TCP control connection ends the association, and the process must keep running
  // afterwards.
  client.CloseControl();
  EXPECT_TRUE(proc->WaitLine("socks udp session ends"));
  EXPECT_TRUE(proc->Running());
  dns.Stop();
}

}  // namespace
}  // namespace ostrel::testutil
