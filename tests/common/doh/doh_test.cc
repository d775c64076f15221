#include "common/doh/doh.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <mutex>
#include <set>

#include "service/doh_server.h"
#include "service/https_server.h"
#include "testutil/loopback.h"

namespace ostrel::doh {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testutil::IoThread;
using ::ostrel::testutil::TestCA;
using ::ostrel::testutil::WaitFor;
using service::DohServer;
using service::HttpsServer;
using Clock = std::chrono::steady_clock;

const service::CertKey& IPCert() {
  static const auto cert = TestCA().Issue({"127.0.0.1"});
  return cert;
}

class DohTest : public ::testing::Test {
 protected:
  DohTest() { TestCA(); }
  ~DohTest() override { io_.Stop(); }

  DohServer& AddServer(DohServer::Options options = {}, const service::CertKey& cert = IPCert()) {
    servers_.push_back(std::make_unique<DohServer>(io_.Executor(), cert, std::move(options)));
    EXPECT_FALSE(servers_.back()->Listen("127.0.0.1:0"));
    return *servers_.back();
  }
  static DohServer::Options Silent() { return {.mode = DohServer::Mode::kSilent}; }

  IoThread io_;
  std::vector<std::unique_ptr<DohServer>> servers_;
};

TEST(NewRawQuery, BuildsARecursiveAQueryWithARandomId) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto q = NewRawQuery("api.example.test");
    ASSERT_FALSE(q.err) << q.err.Message();
    ldns_pkt* pkt = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&pkt, reinterpret_cast<const uint8_t*>(q.body.data()), q.body.size()), LDNS_STATUS_OK);
    EXPECT_TRUE(ldns_pkt_rd(pkt));
    EXPECT_FALSE(ldns_pkt_qr(pkt) || ldns_pkt_aa(pkt) || ldns_pkt_tc(pkt) || ldns_pkt_ad(pkt) || ldns_pkt_cd(pkt));
    EXPECT_EQ(ldns_pkt_qdcount(pkt), 1);
    EXPECT_EQ(ldns_pkt_ancount(pkt) + ldns_pkt_nscount(pkt) + ldns_pkt_arcount(pkt), 0);
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    char* name = ldns_rdf2str(ldns_rr_owner(question));
    EXPECT_STREQ(name, "api.example.test.");
    free(name);
    EXPECT_EQ(ldns_rr_get_type(question), LDNS_RR_TYPE_A);
    EXPECT_EQ(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    ids.insert(ldns_pkt_id(pkt));
    ldns_pkt_free(pkt);
  }
  EXPECT_GT(ids.size(), 1u);
}

TEST(NewRawQuery, RefusesNamesThatAreNoDomainNames) {
  // The final dot is always appended, so a name that already has one makes an empty label.
  for (const std::string& name : std::vector<std::string>{"api.test.", "a..b", std::string(64, 'x') + ".test"}) {
    EXPECT_TRUE(NewRawQuery(name).err) << name;
  }
  auto r = lookup("a..b", {});
  EXPECT_EQ(r.err.Message(), "create doh raw query packet failed, host a..b");
}

TEST_F(DohTest, FastEndpointWinsAndTheOthersAreDroppedAtOnce) {
  std::vector<std::string> endpoints;
  std::vector<DohServer*> silent;
  for (int i = 0; i < 9; ++i) {
    silent.push_back(&AddServer(Silent()));
    endpoints.push_back(silent.back()->Endpoint());
  }
  // The answer comes late enough that every silent endpoint holds a request by then.
  auto& fast = AddServer({.delay = 500ms});
  fast.Set("api.test", {"127.0.0.7", "127.0.0.8"});
  endpoints.insert(endpoints.begin() + 4, fast.Endpoint());

  auto start = Clock::now();
  auto r = lookup("api.test", endpoints);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.ips, (std::vector<std::string>{"127.0.0.7", "127.0.0.8"}));
  EXPECT_LT(took, 3s);

  std::size_t asked = 0;
  for (auto* s : silent) asked += s->Queries();
  EXPECT_GT(asked, 0u);
  // Abandoned exchanges close their connections now, not at the 5 s limit.
  auto done = Clock::now();
  EXPECT_TRUE(WaitFor([&] {
    for (auto* s : silent) {
      if (s->OpenConnections() != 0) return false;
    }
    return true;
  }));
  EXPECT_LT(Clock::now() - done, 2s);
}

TEST_F(DohTest, NoUsableAnswerFailsAfterTheFullLimitAndCachesNothing) {
  std::vector<std::string> endpoints;
  for (int i = 0; i < 8; ++i) endpoints.push_back(AddServer(Silent()).Endpoint());
  endpoints.push_back(AddServer({.mode = DohServer::Mode::kStatus, .status = 503}).Endpoint());
  endpoints.push_back(AddServer({.mode = DohServer::Mode::kGarbage}).Endpoint());
  ::ostrel::testutil::UseDohEndpoints(endpoints);

  auto start = Clock::now();
  auto r = Lookup("nothing.test");
  auto took = Clock::now() - start;
  EXPECT_EQ(r.err.Message(), "time out i/o");
  EXPECT_TRUE(r.ips.empty());
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(Cache().Get("nothing.test").empty());
}

TEST_F(DohTest, UnusableAnswersLoseToALaterGoodOne) {
  struct Case {
    const char* what;
    DohServer::Mode mode;
    unsigned status;
    const char* content_type;
    std::string error;  // the endpoint's own error (prefix)
  };
  const char* kDns = "application/dns-message";
  const Case cases[] = {
      {"status", DohServer::Mode::kStatus, 503, kDns, "doh: server returned status code 503"},
      {"garbage", DohServer::Mode::kGarbage, 0, kDns, "Unpacking message: "},
      {"cname only", DohServer::Mode::kCnameOnly, 0, kDns, "failed to unpack dns msg answer"},
      {"content type parameter", DohServer::Mode::kAnswer, 0, "application/dns-message; charset=utf-8",
       "doh: invalid content-type"},
      {"nxdomain", DohServer::Mode::kAnswer, 0, kDns, "failed to unpack dns msg answer"},
  };
  auto& good = AddServer({.delay = 300ms});
  good.Set("api.test", {"127.0.0.9"});
  auto query = NewRawQuery("api.test");
  ASSERT_FALSE(query.err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DohServer::Options options;
    options.mode = c.mode;
    options.status = c.status;
    options.content_type = c.content_type;
    auto& bad = AddServer(options);
    if (std::string(c.what) != "nxdomain") bad.Set("api.test", {"127.0.0.66"});

    auto own = providerLookup(query.body, bad.Endpoint(), 5s);
    EXPECT_EQ(own.err.Message().substr(0, c.error.size()), c.error) << own.err.Message();
    EXPECT_TRUE(own.ips.empty());

    auto r = lookup("api.test", {bad.Endpoint(), good.Endpoint()});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.ips, std::vector<std::string>{"127.0.0.9"});
  }
}

TEST_F(DohTest, LookupAnswersFromTheCacheWithoutAsking) {
  auto& server = AddServer();
  server.Set("cached.test", {"127.0.0.5"});
  ::ostrel::testutil::UseDohEndpoints({server.Endpoint()});
  auto first = Lookup("cached.test");
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.ips, std::vector<std::string>{"127.0.0.5"});
  auto asked = server.Queries();
  server.Set("cached.test", {"127.0.0.6"});
  auto second = Lookup("cached.test");
  EXPECT_EQ(second.ips, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(server.Queries(), asked);
}

TEST_F(DohTest, ExchangeSendsTheDnsMessageWithItsHeaders) {
  struct Seen {
    std::mutex mu;
    HttpsServer::Request req;
  };
  auto seen = std::make_shared<Seen>();
  HttpsServer server(io_.Executor(), IPCert().cert_pem, IPCert().key_pem,
                     [seen](HttpsServer::Request req) -> boost::asio::awaitable<std::optional<HttpsServer::Response>> {
                       {
                         std::lock_guard lock(seen->mu);
                         seen->req = req;
                       }
                       HttpsServer::Response res{boost::beast::http::status::ok, 11};
                       res.set(boost::beast::http::field::content_type, "application/dns-message");
                       res.body() = "answer bytes";
                       co_return res;
                     });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto query = NewRawQuery("api.test");
  auto r = exchangeHTTPS(query.body, "https://127.0.0.1:" + std::to_string(server.Port()) + "/dns-query", 5s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.body, "answer bytes");

  std::lock_guard lock(seen->mu);
  const auto& req = seen->req;
  EXPECT_EQ(req.method(), boost::beast::http::verb::post);
  EXPECT_EQ(req.target(), "/dns-query");
  EXPECT_EQ(req.body(), query.body);
  EXPECT_EQ(req["Content-Type"], "application/dns-message");
  EXPECT_EQ(req["Accept"], "application/dns-message");
  EXPECT_EQ(req["User-Agent"],
            "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:126.0) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/126.0.0.0 Safari/537.36");
  EXPECT_EQ(req.count("Accept-Encoding"), 0u);
  EXPECT_EQ(req.count("Authorization"), 0u);
}

TEST_F(DohTest, EndpointCertificateMustMatchItsAddressAndBeTrusted) {
  auto stranger = service::CertificateAuthority::Create("unknown ca");
  const service::CertKey other_name = TestCA().Issue({"dns.test"});
  const service::CertKey untrusted = stranger.Issue({"127.0.0.1"});
  auto query = NewRawQuery("api.test");
  for (const auto* cert : {&other_name, &untrusted}) {
    auto& s = AddServer({}, *cert);
    s.Set("api.test", {"127.0.0.1"});
    auto r = providerLookup(query.body, s.Endpoint(), 5s);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(s.Queries(), 0u);
  }
}

}  // namespace
}  // namespace ostrel::doh
