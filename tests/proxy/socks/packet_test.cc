// UDP sessions of the inbound server, with real UDP sockets: the test plays the relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "proxy/socks/server.h"
#include "testutil/engine.h"
#include "testutil/socks_udp.h"

namespace ostrel::socks {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;
using testutil::SocksAddr;
using testutil::SocksUdpClient;
using Clock = std::chrono::steady_clock;

// Each test gets its own TestEngine and a server on an ephemeral loopback port. The helpers below
// spawn the server's coroutines on fresh strands of engine.io and block the test thread on their
// futures, so they return only while something runs engine.io.
class SocksUdp : public ::testing::Test {
 protected:
  void SetUp() override { open("127.0.0.1:0"); }
  // A test body can call this again, which replaces server and port. The port is read back from
  // Addr() because ":0" lets the system choose one.
  void open(const std::string& addr) {
    auto r = NewServer(addr, engine.io.get_executor(), engine.ctx, engine.logger);
    ASSERT_FALSE(r.err) << r.err.Message();
    server = r.server;
    port = TestEngine::PortOf(server->Addr());
  }

  template <class T>
  static T get(std::future<T>& f) {
    // The 30 s bound turns a hung coroutine into a thrown runtime_error that fails the test
    // instead of blocking forever. get() also rethrows anything the coroutine threw.
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  std::future<AcceptPacketResult> acceptAsync() {
    return asio::co_spawn(asio::make_strand(engine.io), server->AcceptPacket(), asio::use_future);
  }
  std::shared_ptr<tunnel::PacketConn> accept() {
    auto f = acceptAsync();
    auto r = get(f);
    // This uses EXPECT rather than ASSERT, so on failure it returns a null conn and each caller
    // checks it with ASSERT_TRUE.
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.conn;
  }
  // The 8192 default is large enough for every payload the tests send, except where a smaller
  // limit is passed on purpose.
  std::future<tunnel::PacketResult> readAsync(std::shared_ptr<tunnel::PacketConn> pc, std::size_t limit = 8192) {
    return asio::co_spawn(asio::make_strand(engine.io), pc->ReadWithMetadata(limit), asio::use_future);
  }
  tunnel::PacketResult read(std::shared_ptr<tunnel::PacketConn> pc, std::size_t limit = 8192) {
    auto f = readAsync(std::move(pc), limit);
    return get(f);
  }
  tunnel::IoResult write(std::shared_ptr<tunnel::PacketConn> pc, std::string payload, const std::string& peer) {
    auto addr = tunnel::ResolveAddr("udp", peer);
    EXPECT_FALSE(addr.err) << peer;
    // The peer address in this metadata is what the server writes into the reply header, which
    // RepliesCarryThePeerAddress checks byte by byte.
    auto md = std::make_shared<tunnel::Metadata>(tunnel::CommandUDPAssociate, addr.address);
    auto f =
        asio::co_spawn(asio::make_strand(engine.io), pc->WriteWithMetadata(std::move(payload), md), asio::use_future);
    return get(f);
  }
  bool logged(const std::string& line) { return engine.Logged(line); }
  std::size_t count(const std::string& line) { return engine.Count(line); }

  TestEngine engine;
  std::shared_ptr<Server> server;
  int port = 0;
};

// All datagrams are sent before the session is accepted, so they share one session for the
// client's source and queue in send order. The reads then follow the cases, skipping the one that
// never reaches the relay.
TEST_F(SocksUdp, DatagramsReachTheSessionWithTheirTarget) {
  SocksUdpClient client("127.0.0.1", port);
  const auto target = SocksAddr("127.0.0.1", 53);
  struct Case {
    const char* name;
    std::string datagram;
    std::string target;  // empty: the datagram never reaches the relay
    std::string payload;
  };
  // The 8 KiB case makes the whole datagram exactly 8192 bytes: 3 bytes precede the address, the
  // IPv4 target with its type and port takes 7, and 8182 bytes of payload follow.
  const Case cases[] = {
      {"9 bytes, dropped", Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}), "", ""},
      {"IPv4, FRAG 0", Bytes({0, 0, 0}) + target + "query", "127.0.0.1:53", "query"},
      {"FRAG 1 served like FRAG 0", Bytes({0, 0, 1}) + target + "fragment?", "127.0.0.1:53", "fragment?"},
      {"RSV not checked", Bytes({0xff, 0xff, 0}) + target + "rsv", "127.0.0.1:53", "rsv"},
      {"IPv6 target", Bytes({0, 0, 0}) + SocksAddr("2001:db8::1", 5353) + "v6", "[2001:db8::1]:5353", "v6"},
      {"name target", Bytes({0, 0, 0}) + SocksAddr("example.org", 53) + "name", "example.org:53", "name"},
      {"empty payload", Bytes({0, 0, 0}) + target, "127.0.0.1:53", ""},
      {"8 KiB payload", Bytes({0, 0, 0}) + target + std::string(8192 - 10, 'z'), "127.0.0.1:53",
       std::string(8192 - 10, 'z')},
  };
  for (const auto& c : cases) ASSERT_TRUE(client.SendRaw(c.datagram)) << c.name;
  auto session = accept();
  ASSERT_TRUE(session);
  for (const auto& c : cases) {
    if (c.target.empty()) continue;
    auto r = read(session);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    ASSERT_TRUE(r.metadata && r.metadata->Address) << c.name;
    // Received datagrams carry CommandNone, unlike the CommandUDPAssociate that the write helper
    // attaches to replies.
    EXPECT_EQ(r.metadata->Command, tunnel::CommandNone) << c.name;
    EXPECT_EQ(r.metadata->String(), c.target) << c.name;
    EXPECT_EQ(r.metadata->Network(), "udp") << c.name;
    EXPECT_EQ(r.payload, c.payload) << c.name;
  }
  EXPECT_TRUE(logged("socks new udp session from " + client.SourceText()));
  EXPECT_EQ(count("socks new udp session from " + client.SourceText()), 1u);
  // std::size(cases) is 8. The receive line is logged for every datagram, including the 9-byte one
  // that is dropped afterwards, while the session line appears only once.
  EXPECT_EQ(count("socks recv udp packet from " + client.SourceText()), std::size(cases));

  // The relay's limit cuts a longer payload.
  client.SendTo("127.0.0.1", 53, "0123456789");
  // With a read limit of 4, only the first four of the ten payload bytes come back.
  EXPECT_EQ(read(session, 4).payload, "0123");
}

// A datagram whose address cannot be decoded is logged and not queued, yet it still creates the
// session for its source. The later good datagram is the first thing read, and no second session
// is opened.
TEST_F(SocksUdp, UndecodableFirstDatagramStillOpensTheSession) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendRaw(Bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 53, 'x'}));
  auto session = accept();
  ASSERT_TRUE(session);
  EXPECT_TRUE(logged("socks failed to parse incoming packet invalid ATYP 5"));
  // Long enough to be read, but cut inside its IPv6 address.
  client.SendRaw(Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logged("socks failed to parse incoming packet failed to read IPv6 unexpected EOF"));
  client.SendRaw(Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "ok");
  auto r = read(session);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.payload, "ok");
  EXPECT_EQ(count("socks new udp session from " + client.SourceText()), 1u);
}

// Sixteen datagrams fit in the session queue while nobody reads it. The seventeenth is logged once
// as queue full and discarded, and the reads return 0 to 15 in order.
TEST_F(SocksUdp, SeventeenthQueuedDatagramIsDropped) {
  SocksUdpClient client("127.0.0.1", port);
  for (int i = 0; i < 17; ++i) client.SendTo("127.0.0.1", 7, "datagram " + std::to_string(i));
  auto session = accept();  // taking the session reads nothing
  ASSERT_TRUE(logged("socks udp queue full"));
  EXPECT_EQ(count("socks udp queue full"), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(read(session).payload, "datagram " + std::to_string(i));
  // Room again: the next datagram is served, the 17th is gone.
  client.SendTo("127.0.0.1", 7, "after");
  EXPECT_EQ(read(session).payload, "after");
  // The count staying at 1 shows that "after" found room once the sixteen reads had emptied the
  // queue.
  EXPECT_EQ(count("socks udp queue full"), 1u);
}

// Each reply reaches the client as a SOCKS UDP header naming the peer, followed by the payload.
// For the IPv6 peer, the port bytes 0x14, 0xe9 give 20 * 256 + 233 = 5353.
TEST_F(SocksUdp, RepliesCarryThePeerAddress) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", 53, "q");
  auto session = accept();
  ASSERT_TRUE(session);
  struct Case {
    std::string peer;
    std::string header;
  };
  const Case cases[] = {
      {"127.0.0.1:53", Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53})},
      {"[2001:db8::53]:5353",
       Bytes({0, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53, 0x14, 0xe9})},
      {"[::1]:1", Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
  };
  for (const auto& c : cases) {
    auto w = write(session, "answer from " + c.peer, c.peer);
    ASSERT_FALSE(w.err) << w.err.Message();
    // n counts only the payload bytes, not the header the server puts in front of them.
    EXPECT_EQ(w.n, ("answer from " + c.peer).size());
    auto got = client.RecvRaw();
    ASSERT_TRUE(got) << c.peer;
    EXPECT_EQ(*got, c.header + "answer from " + c.peer);
    EXPECT_TRUE(logged("socks respond udp packet to " + client.SourceText() + " addr " + c.peer));
  }
}

// One session gets a reply and then silence; the other is never answered while its client
// keeps sending. Both end 5 s after their last reply (or creation).
TEST_F(SocksUdp, SessionsEndFiveSecondsAfterTheLastReply) {
  SocksUdpClient answered("127.0.0.1", port), ignored("127.0.0.1", port);
  answered.SendTo("127.0.0.1", 53, "query");
  auto a = accept();
  ASSERT_FALSE(read(a).err);

  // This is taken before ignored's first datagram, so bAt - bStart is never shorter than b's real
  // lifetime. The 4900 ms bound leaves 100 ms of slack for timers and clocks.
  const auto bStart = Clock::now();
  ignored.SendTo("127.0.0.1", 53, "hello?");
  auto b = accept();
  ASSERT_TRUE(a && b);
  ASSERT_NE(a, b);
  // b's relay keeps reading until its session closes, its client keeps sending meanwhile.
  auto bEnded = std::async(std::launch::async, [&] {
    for (;;) {
      auto r = read(b);
      if (r.err) return std::make_pair(Clock::now(), r.err.Message());
    }
  });
  // The one-second gap makes a's timeout start later than b's, so the two end times can be told
  // apart.
  std::this_thread::sleep_for(1s);  // a's reply comes a while after b's creation
  ASSERT_FALSE(write(a, "answer", "127.0.0.1:53").err);
  // Waiting until the client has the reply means replied is taken after the reply went out, so aAt
  // - replied is a lower bound on a's lifetime after it.
  ASSERT_TRUE(answered.Recv());
  const auto replied = Clock::now();
  auto aEnded = std::async(std::launch::async, [&] {
    auto r = read(a);
    return std::make_pair(Clock::now(), r.err.Message());
  });
  // This sends for at most 40 rounds of 250 ms, about 10 s, and stops as soon as b ends. Since b
  // still ends before 9 s, incoming datagrams do not extend a session.
  for (int i = 0; i < 40 && bEnded.wait_for(250ms) != std::future_status::ready; ++i) {
    ignored.SendTo("127.0.0.1", 53, "still there?");
  }
  ASSERT_EQ(bEnded.wait_for(30s), std::future_status::ready);
  auto [bAt, bErr] = bEnded.get();
  EXPECT_EQ(bErr, "socks packet conn closed");
  EXPECT_GE(bAt - bStart, 4900ms);
  EXPECT_LT(bAt - bStart, 9s);  // the datagrams it got did not keep it alive

  ASSERT_EQ(aEnded.wait_for(30s), std::future_status::ready);
  auto [aAt, aErr] = aEnded.get();
  EXPECT_EQ(aErr, "socks packet conn closed");
  EXPECT_GE(aAt - replied, 4900ms);
  EXPECT_TRUE(WaitFor([&] { return count("socks udp session timeout, closed") == 2; }));

  // The next query from the same source opens a new session.
  answered.SendTo("127.0.0.1", 53, "again");
  auto again = accept();
  ASSERT_TRUE(again);
  // The new session is a distinct object: the timed-out session is not reused for the same source.
  EXPECT_NE(again, a);
  EXPECT_EQ(read(again).payload, "again");
  EXPECT_EQ(count("socks new udp session from " + answered.SourceText()), 2u);
}

// Close wakes a pending read with the closed error, does nothing the second time, and makes every
// later read and write fail the same way. Nothing reaches the client, and the next datagram from
// the same source opens a new session.
TEST_F(SocksUdp, CloseEndsTheSessionAndItsWaits) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", 53, "one");
  auto session = accept();
  ASSERT_EQ(read(session).payload, "one");
  auto pending = readAsync(session);
  session->Close();
  session->Close();  // a second close does nothing more
  EXPECT_EQ(get(pending).err.Message(), "socks packet conn closed");
  EXPECT_EQ(read(session).err.Message(), "socks packet conn closed");
  EXPECT_EQ(write(session, "late", "127.0.0.1:53").err.Message(), "socks packet conn closed");
  ASSERT_TRUE(logged("socks udp session closed"));
  // 200 ms with no datagram shows that the refused late write sent nothing.
  EXPECT_FALSE(client.RecvRaw(200ms));

  client.SendTo("127.0.0.1", 53, "two");
  auto next = accept();
  ASSERT_TRUE(next);
  EXPECT_NE(next, session);
  EXPECT_EQ(read(next).payload, "two");
}

// Losing the control connection is logged but does not end the UDP session. Replies still go out,
// and the datagram queued before the close is still read afterwards.
TEST_F(SocksUdp, ClosingTheControlConnectionLeavesSessionsRunning) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", 53, "one");
  auto session = accept();
  client.CloseControl();
  ASSERT_TRUE(logged("socks udp session ends"));
  ASSERT_FALSE(write(session, "reply", "127.0.0.1:53").err);
  EXPECT_EQ(client.Recv(), "reply");
  EXPECT_EQ(read(session).payload, "one");
}

// This reopens the server on the IPv6 loopback address. The associate reply is expected to name
// ::1 with type 4 and the server's port, and the client's bracketed IPv6 source appears in the
// session log line.
TEST_F(SocksUdp, Ipv6ClientGetsItsOwnSessionKey) {
  open("[::1]:0");
  SocksUdpClient client("::1", port);
  EXPECT_EQ(client.AssociateReply(),
            Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + PortBytes(port));
  client.SendTo("127.0.0.1", 53, "v6 client");
  auto session = accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(client.SourceText().rfind("[::1]:", 0), 0u);
  EXPECT_TRUE(logged("socks new udp session from " + client.SourceText()));
  EXPECT_EQ(read(session).payload, "v6 client");
  ASSERT_FALSE(write(session, "to v6", "127.0.0.1:53").err);
  EXPECT_EQ(client.Recv(), "to v6");
}

// Cancelling the engine context fails a pending read with the same error as Close. It also stops
// both server tasks, each of which logs "exiting".
TEST_F(SocksUdp, CancellationStopsTheDispatcher) {
  SocksUdpClient client("127.0.0.1", port);
  client.SendTo("127.0.0.1", 53, "one");
  auto session = accept();
  auto pending = readAsync(session);
  ASSERT_EQ(get(pending).payload, "one");
  pending = readAsync(session);
  engine.ctx->Cancel();
  EXPECT_EQ(get(pending).err.Message(), "socks packet conn closed");
  EXPECT_TRUE(logged("socks udp session closed"));
  EXPECT_TRUE(WaitFor([&] { return count("exiting") == 2; }));  // accept task and UDP reader
}

}  // namespace
}  // namespace ostrel::socks
