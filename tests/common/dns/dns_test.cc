/*
 * Tests the DNS look-up pool against a local DNS server on loopback, using the server's query
 * count to show what each look-up cost. The fixture serves A and CNAME records and points a pool
 * at it with a 60-second cache life. Tables cover answers, refusals and injected faults. Further
 * tests cover retries and timeouts, the cache, concurrent look-ups, server normalisation and
 * random choice.
 */
#include "common/dns/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <map>
#include <thread>

#include "service/dns_server.h"
#include "testutil/loopback.h"

namespace ostrel::dns {
namespace {

using namespace std::chrono_literals;
using service::DnsServer;
using ::testing::ElementsAre;
using ::testing::EndsWith;

class DnsTest : public ::testing::Test {
 protected:
  // alias.test chains through mid.test to two.test; dangling.test points to a name with no
  // records.
  void SetUp() override {
    server_ = std::make_unique<DnsServer>(io_.Executor(), "127.0.0.1:0");
    server_->AddA("a.test", "127.0.0.10");
    server_->AddA("two.test", "127.0.0.11");
    server_->AddA("two.test", "127.0.0.12");
    server_->AddCname("alias.test", "mid.test");
    server_->AddCname("mid.test", "two.test");
    server_->AddCname("dangling.test", "nowhere.test");
    server_->Start();
    pool_ = New({server_->Address()}, 60s);
  }
  void TearDown() override { server_->Stop(); }

  // Runs the look-up coroutine to completion on the I/O thread.
  LookupResult Lookup(const std::string& host) { return io_.Run(pool_->LookupHost(host)); }

  testutil::IoThread io_;
  std::unique_ptr<DnsServer> server_;
  std::shared_ptr<Server> pool_;
};

// Answers and refusals, with how many queries each one costs.
TEST_F(DnsTest, LookupTable) {
  struct Case {
    std::string host;
    std::vector<std::string> ips;
    std::string err;
    std::size_t queries;
  };
  // IP literals fail without any query, so the pool resolves only names; a CNAME chain with no A
  // records fails without an rcode mnemonic.
  const Case cases[] = {
      {"a.test", {"127.0.0.10"}, "", 1},
      {"two.test", {"127.0.0.11", "127.0.0.12"}, "", 1},
      // CNAME records are passed over; the A records come in answer order.
      {"alias.test", {"127.0.0.11", "127.0.0.12"}, "", 1},
      {"dangling.test", {}, "lookup host dangling.test failed", 1},
      {"missing.test", {}, "lookup host missing.test failed, NXDOMAIN", 1},
      {"192.0.2.1", {}, "lookup host 192.0.2.1 failed", 0},
      {"::1", {}, "lookup host ::1 failed", 0},
      {"2001:db8::1", {}, "lookup host 2001:db8::1 failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto before = server_->Queries();
    auto res = Lookup(c.host);
    EXPECT_EQ(res.ips, c.ips);
    EXPECT_EQ(res.err.Message(), c.err);
    EXPECT_EQ(server_->Queries() - before, c.queries);
  }
}

// Server faults: replies with the wrong ID are skipped, error codes are not retried and
// carry their mnemonic, silence is retried on a fresh draw.
TEST_F(DnsTest, FaultTable) {
  struct Case {
    DnsServer::Fault fault;
    int times;
    int rcode;
    std::vector<std::string> ips;
    std::string err;
    std::size_t queries;
  };
  // One wrong-ID reply is skipped and the right one still comes from the same query. Rcode 12 has
  // no mnemonic, so the text ends after the comma. One silent query is answered on the retry,
  // costing 2 queries.
  const Case cases[] = {
      {DnsServer::Fault::WrongIdFirst, -1, 0, {"127.0.0.10"}, "", 1},
      {DnsServer::Fault::Rcode, -1, 2, {}, "lookup host a.test failed, SERVFAIL", 1},
      {DnsServer::Fault::Rcode, -1, 5, {}, "lookup host a.test failed, REFUSED", 1},
      {DnsServer::Fault::Rcode, -1, 12, {}, "lookup host a.test failed, ", 1},
      {DnsServer::Fault::Silent, 1, 0, {"127.0.0.10"}, "", 2},
  };
  // A 1-second read limit keeps the silent case short.
  pool_->Limits.read = 1s;
  for (const auto& c : cases) {
    // Fault times 100 plus rcode tells the cases apart in failure output.
    SCOPED_TRACE(static_cast<int>(c.fault) * 100 + c.rcode);
    // Clears the cache so every case reaches the server.
    pool_->cleaner();
    server_->SetFault(c.fault, c.times, c.rcode);
    auto before = server_->Queries();
    auto res = Lookup("a.test");
    EXPECT_EQ(res.ips, c.ips);
    EXPECT_EQ(res.err.Message(), c.err);
    EXPECT_EQ(server_->Queries() - before, c.queries);
  }
}

// A silent server: the first attempt and RetryTimes retries, then the time-out text.
TEST_F(DnsTest, SilenceRetriesThenTimesOut) {
  pool_->Limits.read = 1s;
  ASSERT_EQ(pool_->RetryTimes, 2);
  server_->SetFault(DnsServer::Fault::Silent);
  auto res = Lookup("a.test");
  EXPECT_TRUE(res.ips.empty());
  EXPECT_THAT(res.err.Message(), ::testing::StartsWith("lookup host a.test failed, read udp "));
  EXPECT_THAT(res.err.Message(), EndsWith("i/o timeout"));
  // 3 = the first attempt plus RetryTimes 2.
  EXPECT_EQ(server_->Queries(), 3u);
  // Failures are not cached.
  server_->SetFault(DnsServer::Fault::None);
  EXPECT_THAT(Lookup("a.test").ips, ElementsAre("127.0.0.10"));
}

// A closed port answers with an ICMP refusal: reported at once, not retried.
TEST(DnsPool, RefusedPortIsNotRetried) {
  testutil::IoThread io;
  // Binds a UDP port and closes it, so queries to it most likely meet a closed port and come back
  // as an ICMP refusal.
  boost::asio::ip::udp::socket probe(io.Context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  auto pool = New({"127.0.0.1:" + std::to_string(port)}, 60s);
  auto start = std::chrono::steady_clock::now();
  auto res = io.Run(pool->LookupHost("a.test"));
  EXPECT_THAT(res.err.Message(), ::testing::HasSubstr("lookup host a.test failed, read udp"));
  EXPECT_THAT(res.err.Message(), ::testing::Not(EndsWith("i/o timeout")));
  // The bound checks that the refusal is reported promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(DnsTest, CacheServesFreshEntriesOnly) {
  EXPECT_THAT(Lookup("a.test").ips, ElementsAre("127.0.0.10"));
  EXPECT_THAT(Lookup("a.test").ips, ElementsAre("127.0.0.10"));
  EXPECT_EQ(server_->Queries(), 1u);

  // The clearing drops fresh entries too.
  pool_->cleaner();
  Lookup("a.test");
  EXPECT_EQ(server_->Queries(), 2u);

  // "x" and "x." are two entries, both asked as "x." on the wire.
  Lookup("a.test.");
  EXPECT_EQ(server_->Queries(), 3u);
  EXPECT_THAT(server_->QueriedNames(), ElementsAre("a.test.", "a.test.", "a.test."));

  // An entry past its life is asked again.
  auto shortLived = New({server_->Address()}, 200ms);
  io_.Run(shortLived->LookupHost("a.test"));
  io_.Run(shortLived->LookupHost("a.test"));
  EXPECT_EQ(server_->Queries(), 4u);
  std::this_thread::sleep_for(300ms);  // let the entry age past its life
  io_.Run(shortLived->LookupHost("a.test"));
  EXPECT_EQ(server_->Queries(), 5u);
}

// Many tasks at once on one context, cache misses racing each other: every look-up gets its answer.
TEST_F(DnsTest, ConcurrentLookups) {
  std::vector<std::future<LookupResult>> futures;
  for (int i = 0; i < 40; ++i) {
    // Odd i asks a.test with one A record, even i two.test with two, matching the size check
    // below.
    futures.push_back(boost::asio::co_spawn(io_.Context(), pool_->LookupHost(i % 2 ? "a.test" : "two.test"),
                                            boost::asio::use_future));
  }
  for (int i = 0; i < 40; ++i) {
    auto res = futures[i].get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.ips.size(), i % 2 ? 1u : 2u);
  }
}

// Bare addresses get port 53 and IPv6 ones are bracketed; RetryTimes is 8 here for four servers
// against 2 for the fixture's one.
TEST(DnsPool, NewNormalisesServers) {
  auto pool = New({"::1", "8.8.8.8", "127.0.0.1:5353", "[::1]:5353"}, 60s);
  EXPECT_THAT(pool->Servers(), ElementsAre("[::1]:53", "8.8.8.8:53", "127.0.0.1:5353", "[::1]:5353"));
  EXPECT_EQ(pool->RetryTimes, 8);
}

TEST(DnsPool, EmptyPoolFails) {
  testutil::IoThread io;
  auto res = io.Run(New({}, 60s)->LookupHost("a.test"));
  EXPECT_TRUE(res.ips.empty());
  EXPECT_TRUE(res.err);
}

// One choice always comes back. 3000 draws over three choices give about 1000 each, and 800 to
// 1200 allows for chance.
TEST(DnsPool, RandDrawsUniformly) {
  auto pool = New({"127.0.0.1"}, 60s);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pool->Rand({"127.0.0.5"}), "127.0.0.5");
  std::map<std::string, int> seen;
  const std::vector<std::string> three{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 3000; ++i) ++seen[pool->Rand(three)];
  ASSERT_EQ(seen.size(), 3u);
  for (auto& [ip, n] : seen) {
    EXPECT_GT(n, 800) << ip;
    EXPECT_LT(n, 1200) << ip;
  }
}

// WithBackground publishes the pool as Current() and clears its cache; an empty address list set
// afterwards does not become a cached entry.
TEST(DnsPool, WithBackgroundPublishesAndClears) {
  testutil::IoThread io;
  auto pool = New({"127.0.0.1"}, 60s);
  pool->Set("x.test", {"127.0.0.1"});
  ASSERT_TRUE(pool->Get("x.test"));
  WithBackground(pool, 3600s, io.Executor());
  EXPECT_EQ(Current(), pool);
  EXPECT_FALSE(pool->Get("x.test"));
  pool->Set("x.test", {});
  EXPECT_FALSE(pool->Get("x.test"));
}

}  // namespace
}  // namespace ostrel::dns
