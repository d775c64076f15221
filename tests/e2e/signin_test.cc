// Sign-in end to end, in one process: the service in a box (sign-in API on two HTTPS
// listeners, DoH endpoint, Trojan nodes, a web page) on loopback, and the client's inbound
// server and relay controller signing in through the real transports; curl browses through
// the local proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/crypt/api.h"
#include "controller/server.h"
#include "e2e/curl.h"
#include "proxy/socks/server.h"
#include "service/box.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"
#include "testutil/trojan_process.h"

namespace ostrel::testutil {
namespace {

using controller::ServerInfo;
using service::Box;
using service::BoxConfig;
using service::NodeConfig;

using namespace std::chrono_literals;

constexpr const char* kPage = "OSTREL demo page";
const std::vector<std::string> kNodeHosts = {"node1.ostrel.test", "node2.ostrel.test", "node3.ostrel.test",
                                             "node4.ostrel.test"};

// Routing for these tests: "localhost" goes direct, every other target through a node.
class NodeRules : public proxy::Match {
 public:
  struct Final : proxy::Rule {
    std::string Adapter() const override { return "PROXY"; }
    std::uint8_t RuleType() const override { return 0; }
    std::string String() const override { return "match"; }
  };
  bool MatchBypass(std::string_view host) const override { return host == "localhost"; }
  std::string MatchHosts(std::string_view) const override { return {}; }
  bool MatchPort(std::string_view) const override { return true; }
  std::shared_ptr<const proxy::Rule> MatchRule(const proxy::Metadata&) const override {
    return std::make_shared<Final>();
  }
};

const service::PasswordHash& AlicePassword() {
  static const auto h = service::HashPassword("wonderland");
  return h;
}

NodeConfig Node(int i, const std::string& mode) {
  NodeConfig n;
  n.info.Name = "Node " + std::to_string(i + 1);
  n.info.Host = kNodeHosts[i];
  n.info.Mode = mode;
  n.listen = "127.0.0.1:0";
  return n;
}

// The service: alice, assigned to node1; nodes node1 and node2 (FORWARD) unless changed.
BoxConfig ServiceConfig() {
  BoxConfig c;
  std::vector<std::string> names = {"api.ostrel.test", "api2.ostrel.test", "127.0.0.1", "localhost"};
  names.insert(names.end(), kNodeHosts.begin(), kNodeHosts.end());
  c.certificate = TestCA().Issue(names);
  c.profile.server_path = "/api/v2/login";
  c.profile.seal_secret = service::RandomAlnum(32);
  c.profile.access_id = service::RandomAlnum(32);
  c.profile.access_key = service::RandomAlnum(32);
  c.doh_listen = "127.0.0.1:0";
  c.names = {{"api.ostrel.test", "127.0.0.1"}, {"api2.ostrel.test", "127.0.0.1"}};
  c.web_listen = "127.0.0.1:0";
  service::Account a;
  a.username = "alice";
  a.password = AlicePassword();
  a.info.Id = 7;
  a.info.Expires = "2099-12-31";
  a.info.Server = kNodeHosts[0];
  a.info.Secret = service::RandomAlnum(32);
  a.info.Role = "user";
  c.users = {a};
  c.nodes = {Node(0, "FORWARD"), Node(1, "FORWARD")};
  return c;
}

// The service in a box and an in-process client (inbound server + relay controller).
class Rig {
 public:
  explicit Rig(BoxConfig config, std::string slaveHost = "api2.ostrel.test") {
    box = std::make_unique<Box>(service.Executor(), std::move(config));
    if (!box->DohEndpoint().empty()) UseDohEndpoints({box->DohEndpoint()});
    auto r = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    EXPECT_FALSE(r.err) << r.err.Message();
    socksPort = TestEngine::PortOf(r.server->Addr());
    ctl =
        controller::NewServer(r.server, std::make_shared<NodeRules>(), controller::UserMode, engine.ctx, engine.logger);
    const auto& p = box->Config().profile;
    auto secondaryPort = box->SecondaryAddress().substr(box->SecondaryAddress().rfind(':'));
    ctl->SetService(controller::NewApi(box->PrimaryAddress(), slaveHost + secondaryPort, p.server_path, ""),
                    controller::NewAccessKey(p.access_id, p.access_key), crypt::New(p.seal_secret));
    ctl->Initial();
    webPort = box->WebAddress().substr(box->WebAddress().rfind(':') + 1);
  }
  ~Rig() { engine.ctx->Cancel(); }

  controller::SignInResult SignIn(const std::string& user = "alice", const std::string& password = "wonderland") {
    return ctl->SignIn("", user, password);
  }
  // The web page by address: through a node.
  CurlResult ViaNode() { return CurlThroughSocks(socksPort, "http://127.0.0.1:" + webPort + "/"); }
  // The same page by "localhost": dialled directly.
  CurlResult Direct() { return CurlThroughSocks(socksPort, "http://localhost:" + webPort + "/"); }

  IoThread service;
  std::unique_ptr<Box> box;
  TestEngine engine;
  int socksPort = 0;
  std::string webPort;
  std::shared_ptr<controller::Server> ctl;
};

TEST(SignIn, SignsInAndStreamsThroughTheAssignedNode) {
  Rig rig(ServiceConfig());
  auto r = rig.SignIn();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.user.Username, "alice");
  EXPECT_EQ(r.user.Id, 7);
  EXPECT_EQ(r.user.Server, "node1.ostrel.test");
  EXPECT_EQ(r.user.Expires, "2099-12-31");
  EXPECT_EQ(r.user.Secret, rig.box->Config().users[0].info.Secret);
  EXPECT_TRUE(rig.ctl->IsLogin());

  // Signed in: the exchange is skipped and the same summary comes back.
  auto again = rig.ctl->SignIn("", "someone", "else");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.user.Username, "alice");
  auto seen = rig.box->Api().Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].listener, "primary");
  EXPECT_EQ(seen[0].code, 200);

  auto page = rig.ViaNode();
  EXPECT_EQ(page.exit, 0);
  EXPECT_NE(page.body.find(kPage), std::string::npos);
  // The demo page is reachable only through a node (only the nodes resolve its name).
  std::uint64_t sessions = 0;
  for (auto n : rig.box->NodeSessions()) sessions += n;
  EXPECT_GE(sessions, 1u);
}

TEST(SignIn, NotContentSendsNothing) {
  Rig rig(ServiceConfig());
  struct Case {
    const char* name;
    std::string parent, user, password;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {"empty password", "", "alice", "", controller::UserMode},
      {"empty user name", "", "", "wonderland", controller::UserMode},
      {"team mode without parent", "", "alice", "wonderland", controller::TeamMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ctl->Mode = c.mode;
    EXPECT_EQ(rig.ctl->SignIn(c.parent, c.user, c.password).err.Message(), "not content");
  }
  rig.ctl->Mode = controller::UserMode;
  // Missing endpoints.
  const auto& p = rig.box->Config().profile;
  for (auto api : {controller::NewApi("", "h", "/p", ""), controller::NewApi("h", "", "/p", ""),
                   controller::NewApi("h", "h", "", "")}) {
    rig.ctl->SetService(api, controller::NewAccessKey(p.access_id, p.access_key), crypt::New(p.seal_secret));
    EXPECT_EQ(rig.SignIn().err.Message(), "not content");
  }
  EXPECT_TRUE(rig.box->Api().Seen().empty());
  EXPECT_FALSE(rig.ctl->IsLogin());
}

// The primary refuses (by HTTP status or by code): the very same sealed body goes to the
// secondary.
TEST(SignIn, PrimaryRefusesSecondaryGetsTheSameBody) {
  Rig rig(ServiceConfig());
  rig.box->Api().SetFault("primary", 500);
  auto r = rig.SignIn();
  ASSERT_FALSE(r.err) << r.err.Message();
  auto seen = rig.box->Api().Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].listener, "primary");
  EXPECT_EQ(seen[0].status, 500u);
  EXPECT_EQ(seen[1].listener, "secondary");
  EXPECT_EQ(seen[1].code, 200);
  EXPECT_EQ(seen[0].body_sha256, seen[1].body_sha256);
  EXPECT_TRUE(rig.ctl->IsLogin());
}

TEST(SignIn, BothHostsFailingIsLoginFailedAndChangesNothing) {
  Rig rig(ServiceConfig());
  rig.box->Api().SetFault("primary", 500);
  rig.box->Api().SetFault("secondary", 403);
  EXPECT_EQ(rig.SignIn().err.Message(), "login failed");
  // A refusal by code on both (wrong password) is the same failure.
  rig.box->Api().SetFault("primary", 0);
  rig.box->Api().SetFault("secondary", 0);
  EXPECT_EQ(rig.SignIn("alice", "Wonderland").err.Message(), "login failed");
  auto seen = rig.box->Api().Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].code, 401);
  EXPECT_EQ(seen[3].code, 401);
  EXPECT_EQ(seen[2].body_sha256, seen[3].body_sha256);
  EXPECT_FALSE(rig.ctl->IsLogin());
  EXPECT_EQ(rig.ctl->ByUserInfo().Username, "");
  // Not signed in: node routes fail, direct ones work.
  EXPECT_NE(rig.ViaNode().exit, 0);
  EXPECT_NE(rig.Direct().body.find(kPage), std::string::npos);
}

// DoH endpoints that never answer: the primary host, an address literal, is reached without
// any look-up; when it fails, the secondary host's look-up runs into its 5 s limit.
TEST(SignIn, SilentDohPrimaryLiteralStillSignsIn) {
  auto c = ServiceConfig();
  c.doh_silent = true;
  // A secondary name no earlier test has put into the process's DoH cache.
  Rig rig(std::move(c), "api-silent.ostrel.test");
  auto r = rig.SignIn();
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(rig.box->Api().Seen().size(), 1u);

  rig.ctl->SignOut();
  rig.box->Api().SetFault("primary", 502);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.SignIn().err.Message(), "login failed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_EQ(rig.box->Api().Seen().size(), 2u);  // the secondary was never reached
}

TEST(SignIn, SignOutMakesNodeRoutesFailWhileDirectOnesWork) {
  Rig rig(ServiceConfig());
  ASSERT_FALSE(rig.SignIn().err);
  EXPECT_NE(rig.ViaNode().body.find(kPage), std::string::npos);
  rig.ctl->SignOut();
  EXPECT_FALSE(rig.ctl->IsLogin());
  EXPECT_NE(rig.ViaNode().exit, 0);
  EXPECT_NE(rig.Direct().body.find(kPage), std::string::npos);
  // Signing in again runs the exchange again and node routes work again.
  ASSERT_FALSE(rig.SignIn().err);
  EXPECT_EQ(rig.box->Api().Seen().size(), 2u);
  EXPECT_NE(rig.ViaNode().body.find(kPage), std::string::npos);
}

// After sign-out, a sign-in with another node list replaces the route table: the earlier
// nodes (and the node that served last) are not used any more.
TEST(SignIn, SecondSignInReplacesTheTable) {
  auto c = ServiceConfig();
  c.nodes = {Node(0, "FORWARD"), Node(1, "FORWARD")};
  Rig rig(std::move(c));
  auto nodes = rig.box->Nodes();
  rig.box->Api().SetNodes({nodes[0]});
  ASSERT_FALSE(rig.SignIn().err);
  EXPECT_NE(rig.ViaNode().body.find(kPage), std::string::npos);
  EXPECT_GE(rig.box->NodeSessions()[0], 1u);

  rig.ctl->SignOut();
  rig.box->Api().SetNodes({nodes[1]});
  ASSERT_FALSE(rig.SignIn().err);
  auto before = rig.box->NodeSessions();
  EXPECT_NE(rig.ViaNode().body.find(kPage), std::string::npos);
  auto after = rig.box->NodeSessions();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_GE(after[1], before[1] + 1);
}

// Node modes and the assigned node, seen from which node serves the streams.
TEST(SignIn, ModesAndTheAssignedNode) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;  // per node; node1..nodeN
    int assigned;                    // index into the nodes, -1 for none
    int serves;                      // the node that must carry the streams
  };
  const Case cases[] = {
      // The assigned PRIVATE node serves; another PRIVATE node is never dialled.
      {"assigned private", {"PRIVATE", "private"}, 0, 0},
      {"unassigned private is never used", {"PRIVATE", "FORWARD"}, -1, 1},
      // The assigned DIRECT node is tried first, ahead of the other nodes.
      {"assigned direct first", {"FORWARD", "direct"}, 1, 1},
      // A node of an unknown mode is used only when it is the assigned one.
      {"assigned unknown mode", {"other", "PRIVATE"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ServiceConfig();
    cfg.nodes.clear();
    for (std::size_t i = 0; i < c.modes.size(); ++i) cfg.nodes.push_back(Node(static_cast<int>(i), c.modes[i]));
    cfg.users[0].info.Server = c.assigned < 0 ? "unlisted.ostrel.test" : kNodeHosts[c.assigned];
    Rig rig(std::move(cfg));
    ASSERT_FALSE(rig.SignIn().err);
    for (int i = 0; i < 2; ++i) EXPECT_NE(rig.ViaNode().body.find(kPage), std::string::npos);
    auto sessions = rig.box->NodeSessions();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (static_cast<int>(i) == c.serves) {
        EXPECT_EQ(sessions[i], 2u) << "node " << i;
      } else {
        EXPECT_EQ(sessions[i], 0u) << "node " << i;
      }
    }
  }
}

// Debian's trojan server as the node: the account's secret is its password.
TEST(SignIn, InteropStreamsThroughDebianTrojanNode) {
  auto c = ServiceConfig();
  auto cert = TestCA().Issue({kNodeHosts[0]});
  // The fallback for unknown clients: a closed port.
  auto trojan = TrojanProcess::Server(cert, c.users[0].info.Secret, 1);
  NodeConfig n;
  n.info.Host = kNodeHosts[0];
  n.info.IP = "127.0.0.1";
  n.info.Port = std::to_string(trojan.Port());
  n.info.Mode = "FORWARD";
  c.nodes = {n};  // listed only: served by the trojan process
  Rig rig(std::move(c));
  ASSERT_FALSE(rig.SignIn().err);
  auto page = rig.ViaNode();
  EXPECT_EQ(page.exit, 0);
  EXPECT_NE(page.body.find(kPage), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testutil
