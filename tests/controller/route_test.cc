// Route selection end to end, in one process: the SOCKS5 inbound server on a loopback port,
// the relay controller with the built-in rule set, real Trojan nodes with test-CA
// certificates, and the loopback DNS server as the only resolver. Every name used resolves
// inside loopback: "PROXY" names through the nodes' own tables, "DIRECT" names through the
// DNS server, hosts-file names through the injected hosts file.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "common/dns/dns.h"
#include "config/config.h"
#include "controller/server.h"
#include "letsencrypt/cert.h"
#include "proxy/trojan/client.h"
#include "service/dns_server.h"
#include "service/trojan_node.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"
#include "testutil/net_peers.h"

namespace ostrel::controller {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;
using asio::ip::tcp;
using service::TrojanNode;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kSecret = "account secret";
const std::string kProxyName = "www.google.com";  // a "PROXY" name of the built-in rules
const std::string kDirectName = "mail.163.com";   // a "DIRECT" name of the built-in rules
const std::string kHostsName = "intranet.example";

// Echoes every connection's bytes back; listens on `ip` and counts the connections.
class Target {
 public:
  Target(asio::any_io_executor ex, const std::string& ip)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address(ip), 0))),
        accepted_(std::make_shared<std::atomic<int>>(0)) {
    asio::co_spawn(ex, loop(acceptor_, accepted_), asio::detached);
  }
  ~Target() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  int Port() const { return acceptor_->local_endpoint().port(); }
  int Accepted() const { return *accepted_; }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<std::atomic<int>> accepted) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(kTuple);
      if (ec) co_return;
      ++*accepted;
      asio::co_spawn(
          a->get_executor(),
          [](tcp::socket s) -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
              if (rec) co_return;
              co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
            }
          }(std::move(s)),
          asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<std::atomic<int>> accepted_;
};

// What every test shares: the peers' thread, the DNS server (the process's only resolver),
// the targets, the home directory with its hosts file, and the rule filter built from them.
struct World {
  World() {
    TestCA();  // the test CA joins the root pool before the pool is built
    std::ofstream(home / "hosts") << "127.0.0.2 " << kHostsName << "\n";
    dnsServer.AddA(kDirectName, "127.0.0.2");
    dnsServer.Start();
    dns::WithBackground(dns::New({dnsServer.Address()}, 60s), 3600s, peers.Executor());

    auto built = config::NewFilter("client", true, true, {home.path(), home / "hosts", home / "config.yaml"});
    if (!built.filter) throw std::runtime_error("no rule filter");
    filter = built.filter;
    // The targets' ports join the port table, as 80 and 443 are in it.
    filter->FromPort({std::to_string(onLoopback.Port()), std::to_string(onSecond.Port())});
    while (filter->MatchPort(std::to_string(unlisted->Port())))
      unlisted = std::make_unique<Target>(peers.Executor(), "127.0.0.2");
  }

  IoThread peers;
  TempDir home;
  service::DnsServer dnsServer{peers.Executor(), "127.0.0.1:0"};
  Target onLoopback{peers.Executor(), "127.0.0.1"};
  Target onSecond{peers.Executor(), "127.0.0.2"};
  std::unique_ptr<Target> unlisted = std::make_unique<Target>(peers.Executor(), "127.0.0.2");
  std::shared_ptr<rules::Filter> filter;
};

World* world = nullptr;

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    auto r = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    ASSERT_FALSE(r.err) << r.err.Message();
    port = TestEngine::PortOf(r.server->Addr());
    ctl = NewServer(r.server, world->filter, UserMode, engine.ctx, engine.logger);
    ctl->Initial();
  }

  // A Trojan node on loopback that knows kProxyName as 127.0.0.1.
  std::unique_ptr<TrojanNode> node(const std::string& name, TrojanNode::Mode mode = TrojanNode::Mode::Serve,
                                   const service::CertificateAuthority* ca = nullptr) {
    service::TrojanNodeOptions o;
    o.certificate = (ca ? *ca : TestCA()).Issue({name});
    o.hashes = {trojan::Sha224(kSecret)};
    o.hosts = {{kProxyName, "127.0.0.1"}};
    auto n = std::make_unique<TrojanNode>(world->peers.Executor(), o);
    n->SetMode(mode);
    n->Start();
    return n;
  }
  static ServerInfo info(const TrojanNode& n, const std::string& host, const std::string& mode) {
    ServerInfo s;
    s.Host = host;
    s.IP = "127.0.0.1";
    s.Port = std::to_string(n.Port());
    s.Mode = mode;
    return s;
  }
  void login(std::vector<ServerInfo> nodes, const std::string& assigned = "") {
    UserInfo u;
    u.Username = "user";
    u.Secret = kSecret;
    u.Server = assigned;
    ctl->applyLogin(u, std::move(nodes));
  }

  // Runs `aw` on a strand of the engine, as the relay runs DialConn, and waits for it.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(asio::make_strand(engine.io), std::move(aw), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("did not finish");
    return fut.get();
  }
  DialConnResult dial(const std::string& host, int targetPort) {
    auto a = tunnel::ResolveAddr("tcp", tunnel::JoinHostPort(host, std::to_string(targetPort)));
    auto m = std::make_shared<tunnel::Metadata>(tunnel::CommandConnect, a.address);
    auto r = run(ctl->DialConn("", m));
    if (r.conn) {
      auto conn = r.conn;
      asio::post(conn->get_executor(), [conn] { conn->Close(); });
    }
    return r;
  }

  // A SOCKS5 CONNECT through the local proxy; the text echoed back by the target ("" when the
  // stream could not be opened).
  std::string echo(const std::string& host, int targetPort, const std::string& text = "hello") {
    RawClient c(port);
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(host, ec);
    if (!ec) {
      auto b = v4.to_bytes();
      c.Send(Greeting() + ConnectIPv4(b[0], b[1], b[2], b[3], targetPort));
    } else {
      c.Send(Greeting() + ConnectName(host, targetPort));
    }
    if (c.Read(12) != Bytes({5, 0}) + ConnectReply()) return "";
    c.Send(text);
    return c.Read(text.size());
  }
  bool logged(const std::string& line) { return engine.Logged(line); }
  static std::string addr(const std::string& host, int p) { return host + ":" + std::to_string(p); }

  TestEngine engine;
  std::shared_ptr<Server> ctl;
  int port = 0;
};

TEST_F(Routing, BeforeSignInOnlyDirectRoutesWork) {
  struct Case {
    std::string host;
    int port;
    const Target& target;
    std::string decision;
  };
  const int lo = world->onLoopback.Port(), second = world->onSecond.Port(), unlisted = world->unlisted->Port();
  const Case cases[] = {
      {"127.0.0.1", lo, world->onLoopback, "[bypass] => [direct] => [" + addr("127.0.0.1", lo) + "]"},
      // The hosts-file address is what gets dialled.
      {kHostsName, second, world->onSecond, "[hosts] => [direct] => [127.0.0.2]"},
      {"127.0.0.2", unlisted, *world->unlisted, "[port] => [direct] => [" + addr("127.0.0.2", unlisted) + "]"},
      // An IP literal under a "DIRECT" rule is dialled unchanged (the resolver refuses literals).
      {"127.0.0.2", second, world->onSecond, "[ip-cidr] => [DIRECT] => [" + addr("127.0.0.2", second) + "]"},
      // A "DIRECT" name goes to the address the DNS server gave (127.0.0.2).
      {kDirectName, second, world->onSecond, "[domain-suffix] => [DIRECT] => [" + addr(kDirectName, second) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    int before = c.target.Accepted();
    EXPECT_EQ(echo(c.host, c.port), "hello");
    EXPECT_EQ(c.target.Accepted(), before + 1);
    EXPECT_TRUE(logged(c.decision));
  }
  EXPECT_GE(world->dnsServer.Queries(), 1u);

  auto r = dial(kProxyName, lo);
  EXPECT_EQ(r.err.Message(), "not unauthorized");
  EXPECT_EQ(echo(kProxyName, lo), "");
  EXPECT_TRUE(logged("proxy failed to dial connection not unauthorized"));
  auto packet = run(ctl->DialPacket());
  EXPECT_EQ(packet.err.Message(), "not unauthorized");
}

TEST_F(Routing, ProxyNameGoesThroughTheNodeAndTheRaceWinnerIsReused) {
  auto stalled = node("stalled.test", TrojanNode::Mode::Stall);
  auto serving = node("serving.test");
  login({info(*stalled, "stalled.test", "DIRECT"), info(*serving, "serving.test", "DIRECT")});
  const int lo = world->onLoopback.Port();
  const int before = world->onLoopback.Accepted();

  EXPECT_EQ(echo(kProxyName, lo), "hello");
  EXPECT_TRUE(logged("[domain] => [PROXY] => [" + addr(kProxyName, lo) + "]")) << engine.sink->Text();
  EXPECT_EQ(serving->ConnectSessions(), 1u);  // the node opened the target for us
  EXPECT_EQ(world->onLoopback.Accepted(), before + 1);
  ASSERT_TRUE(ctl->Router().session);
  EXPECT_EQ(ctl->Router().session->domain, "serving.test");
  EXPECT_EQ(stalled->Accepted(), 1u);  // it was in the race

  // The winner serves the next connections without a race.
  EXPECT_EQ(echo(kProxyName, lo), "hello");
  EXPECT_EQ(serving->ConnectSessions(), 2u);
  EXPECT_EQ(serving->Accepted(), 2u);
  EXPECT_EQ(stalled->Accepted(), 1u);
}

TEST_F(Routing, WithoutDirectNodesTheForwardWinnerIsReusedInsideTheWindow) {
  auto a = node("a.test");
  auto b = node("b.test");
  login({info(*a, "a.test", "FORWARD"), info(*b, "b.test", "forward")});
  const int lo = world->onLoopback.Port();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(echo(kProxyName, lo), "hello");
  // The empty direct race runs out its whole time-out first.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  auto session = ctl->Router().session;
  ASSERT_TRUE(session);
  TrojanNode& winner = session->domain == "a.test" ? *a : *b;
  TrojanNode& loser = session->domain == "a.test" ? *b : *a;
  ASSERT_TRUE(WaitFor([&] { return loser.Accepted() == 1; }));  // both were raced

  EXPECT_EQ(echo(kProxyName, lo), "hello");
  EXPECT_EQ(winner.ConnectSessions(), 2u);
  EXPECT_EQ(winner.Accepted(), 2u);
  EXPECT_EQ(loser.Accepted(), 1u);
  EXPECT_EQ(loser.ConnectSessions(), 0u);
}

TEST_F(Routing, ConnectionsArrivingDuringARaceWaitAndUseItsWinner) {
  auto a = node("a.test");
  auto b = node("b.test");
  login({info(*a, "a.test", "FORWARD"), info(*b, "b.test", "FORWARD")});
  const int lo = world->onLoopback.Port();
  // All start before the first race (at least 3 s: the direct list is empty) has ended.
  std::vector<std::thread> clients;
  std::atomic<int> echoed{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (echo(kProxyName, lo) == "hello") ++echoed;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(echoed, 4);
  // One race (one dial per node), then three dials of the winner.
  EXPECT_EQ(a->ConnectSessions() + b->ConnectSessions(), 4u);
  EXPECT_TRUE(WaitFor([&] { return a->Accepted() + b->Accepted() == 5; }));
  EXPECT_EQ(std::min(a->Accepted(), b->Accepted()), 1u);
}

TEST_F(Routing, AssignedDirectNodeIsTriedFirst) {
  auto other = node("other.test");
  auto mine = node("mine.test");
  login({info(*other, "other.test", "DIRECT"), info(*mine, "mine.test", "DIRECT")}, "mine.test");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(echo(kProxyName, world->onLoopback.Port()), "hello");
  EXPECT_EQ(mine->ConnectSessions(), 3u);
  EXPECT_EQ(other->Accepted(), 0u);
  EXPECT_FALSE(ctl->Router().session);  // no race was needed
}

TEST_F(Routing, NoNodeToRaceFailsAfterBothTimeouts) {
  // A "PRIVATE" node that is not the assigned one is in no race list and never dialled.
  auto unused = node("private.test");
  login({info(*unused, "private.test", "PRIVATE")});
  auto started = std::chrono::steady_clock::now();
  auto r = dial(kProxyName, world->onLoopback.Port());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.err.Message(), "conn error, check network connection");
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(ctl->Router().session);
  EXPECT_EQ(unused->Accepted(), 0u);
}

TEST_F(Routing, NodeWithCertificateOutsideThePoolFailsVerification) {
  auto otherCa = service::CertificateAuthority::Create("not trusted");
  auto untrusted = node("untrusted.test", TrojanNode::Mode::Serve, &otherCa);
  auto trusted = node("trusted.test");
  auto d = run(trojan::Dial("tcp", untrusted->Address(), "untrusted.test", 3s, letsencrypt::TLSConfig()));
  EXPECT_NE(d.err.Message().find("failed to verify certificate"), std::string::npos) << d.err.Message();

  auto routes = std::vector<RoutePtr>{std::make_shared<Route>(Route{untrusted->Address(), "untrusted.test", 1}),
                                      std::make_shared<Route>(Route{trusted->Address(), "trusted.test", 1})};
  auto won = run(RouteDialConn("tcp", routes, 3s, letsencrypt::TLSConfig()));
  ASSERT_FALSE(won.err) << won.err.Message();
  EXPECT_EQ(won.node->domain, "trusted.test");
  auto conn = std::shared_ptr<trojan::TLSConn>(std::move(won.conn));
  asio::post(conn->get_executor(), [conn] { conn->Close(); });
}

TEST_F(Routing, SecondSignInReplacesTheRouteTable) {
  auto first = node("first.test");
  auto second = node("second.test");
  const int lo = world->onLoopback.Port();
  login({info(*first, "first.test", "DIRECT")});
  EXPECT_EQ(echo(kProxyName, lo), "hello");
  EXPECT_EQ(first->ConnectSessions(), 1u);

  login({info(*second, "second.test", "DIRECT")});
  auto table = ctl->Router();
  ASSERT_EQ(table.nodes.size(), 1u);
  EXPECT_EQ(table.nodes[0]->domain, "second.test");
  EXPECT_FALSE(table.session);
  EXPECT_EQ(echo(kProxyName, lo), "hello");
  EXPECT_EQ(second->ConnectSessions(), 1u);
  EXPECT_EQ(first->Accepted(), 1u);
}

TEST_F(Routing, SignOutStopsNodeRoutesOnly) {
  auto n = node("node.test");
  login({info(*n, "node.test", "DIRECT")});
  const int lo = world->onLoopback.Port();
  EXPECT_EQ(echo(kProxyName, lo), "hello");
  ctl->SignOut();
  EXPECT_EQ(dial(kProxyName, lo).err.Message(), "not unauthorized");
  EXPECT_EQ(run(ctl->DialPacket()).err.Message(), "not unauthorized");
  EXPECT_EQ(echo("127.0.0.1", lo), "hello");
  EXPECT_EQ(echo(kDirectName, world->onSecond.Port()), "hello");
  EXPECT_EQ(n->Accepted(), 1u);
}

TEST_F(Routing, PacketSessionGoesThroughTheNode) {
  UdpEcho udp(world->peers.Executor());
  auto n = node("node.test");
  login({info(*n, "node.test", "DIRECT")});
  auto session = run(ctl->DialPacket());
  ASSERT_FALSE(session.err) << session.err.Message();
  auto to = tunnel::ResolveAddr("udp", udp.Address());
  auto m = std::make_shared<tunnel::Metadata>(tunnel::CommandNone, to.address);
  auto conn = session.conn;
  auto got = run([](std::shared_ptr<tunnel::PacketConn> c,
                    std::shared_ptr<tunnel::Metadata> m) -> asio::awaitable<tunnel::PacketResult> {
    auto w = co_await c->WriteWithMetadata("ping", m);
    if (w.err) co_return tunnel::PacketResult{"", nullptr, w.err};
    auto r = co_await c->ReadWithMetadata(65535);
    c->Close();
    co_return r;
  }(conn, m));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.payload, "ping");
  EXPECT_EQ(n->PacketSessions(), 1u);
}

// The route table a sign-in builds from the node list.
TEST_F(Routing, SignInBuildsTheRouteTable) {
  auto make = [](std::string host, std::string ip, std::string mode) {
    ServerInfo s;
    s.Host = std::move(host);
    s.IP = std::move(ip);
    s.Port = "443";
    s.Mode = std::move(mode);
    return s;
  };
  login({make("d.test", "192.0.2.1", "direct"), make("v6.test", "2001:db8::1", "Forward"),
         make("p.test", "192.0.2.3", "PRIVATE"), make("x.test", "192.0.2.4", "other")},
        "p.test");
  auto t = ctl->Router();
  std::set<std::string> addrs;
  for (auto& r : t.nodes) addrs.insert(r->addr);
  EXPECT_EQ(addrs, (std::set<std::string>{"192.0.2.1:443", "[2001:db8::1]:443", "192.0.2.3:443", "192.0.2.4:443"}));
  ASSERT_EQ(t.direct.size(), 1u);
  EXPECT_EQ(t.direct[0]->domain, "d.test");
  EXPECT_EQ(t.direct[0]->mode, ModeDirect);
  // The assigned PRIVATE node races with the FORWARD ones; the unassigned "other" is in no list.
  std::set<std::string> forward;
  for (auto& r : t.forward) forward.insert(r->domain);
  EXPECT_EQ(forward, (std::set<std::string>{"v6.test", "p.test"}));
  ASSERT_TRUE(t.server);
  EXPECT_EQ(t.server->domain, "p.test");
  EXPECT_EQ(t.server->mode, ModePrivate);
  EXPECT_EQ(t.RetryTimes, 60s);
  EXPECT_TRUE(ctl->IsLogin());
  EXPECT_EQ(ctl->ByUserInfo().Username, "user");

  // More than two nodes come out in varying orders; one or two keep the service's order.
  std::set<std::string> orders;
  for (int i = 0; i < 30; ++i) {
    login({make("a", "192.0.2.1", ""), make("b", "192.0.2.2", ""), make("c", "192.0.2.3", ""),
           make("d", "192.0.2.4", "")});
    std::string order;
    for (auto& r : ctl->Router().nodes) order += r->domain;
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
  for (int i = 0; i < 10; ++i) {
    login({make("a", "192.0.2.1", "DIRECT"), make("b", "192.0.2.2", "DIRECT")}, "b");
    auto two = ctl->Router();
    ASSERT_EQ(two.nodes.size(), 2u);
    EXPECT_EQ(two.nodes[0]->domain + two.nodes[1]->domain, "ab");
    EXPECT_EQ(two.server->domain, "b");
  }
}

}  // namespace
}  // namespace ostrel::controller
