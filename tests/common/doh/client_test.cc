#include <gtest/gtest.h>

#include "common/doh/doh.h"
#include "service/doh_server.h"
#include "testutil/echo_server.h"
#include "testutil/loopback.h"

namespace ostrel::doh {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testutil::EchoServer;
using ::ostrel::testutil::IoThread;
using ::ostrel::testutil::TestCA;

// A DoH server that knows the test names, and an HTTPS server whose certificate names only
// "api.test", "localhost" and 127.0.0.1.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : dns_(io_.Executor(), TestCA().Issue({"127.0.0.1"})),
        api_(io_.Executor(), TestCA().Issue({"api.test", "localhost", "127.0.0.1"})) {
    EXPECT_FALSE(dns_.Listen("127.0.0.1:0"));
    EXPECT_FALSE(api_.Listen());
    ::ostrel::testutil::UseDohEndpoints({dns_.Endpoint()});
  }
  ~ClientTest() override { io_.Stop(); }

  IoThread io_;
  service::DohServer dns_;
  EchoServer api_;
};

TEST_F(ClientTest, DialsTheLookedUpAddressAndVerifiesTheHostName) {
  dns_.Set("api.test", {"127.0.0.1"});
  auto r = CreateClient().Post("https://api.test:" + api_.PortText() + "/api/v2/login", {}, "sealed");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo:sealed");
  ASSERT_EQ(api_.Seen().size(), 1u);
  EXPECT_EQ(api_.Seen()[0]["Host"], "api.test:" + api_.PortText());
  EXPECT_EQ(api_.Seen()[0].target(), "/api/v2/login");
}

TEST_F(ClientTest, CertificateForAnotherNameFailsWithoutAnotherAttempt) {
  dns_.Set("evil.test", {"127.0.0.1"});
  auto r = CreateClient().Post("https://evil.test:" + api_.PortText() + "/", {}, "x");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(api_.Requests(), 0u);
}

TEST_F(ClientTest, UnreachableLookedUpAddressFallsBackToTheSystemResolver) {
  // Nothing listens on 127.0.0.2 at that port; the hosts file maps localhost to 127.0.0.1.
  dns_.Set("localhost", {"127.0.0.2"});
  auto r = CreateClient().Post("https://localhost:" + api_.PortText() + "/", {}, "x");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(dns_.Queries(), 1u);
}

TEST_F(ClientTest, AddressLiteralIsDialledWithoutLookup) {
  auto r = CreateClient().Post("https://127.0.0.1:" + api_.PortText() + "/", {}, "x");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(dns_.Queries(), 0u);
}

TEST_F(ClientTest, ResponseHeaderLimit) {
  api_.SetDelay(3s);
  auto client = CreateClient();
  client.transport.response_header_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Post("https://127.0.0.1:" + api_.PortText() + "/", {}, "x");
  EXPECT_EQ(r.err.Message(), "timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace ostrel::doh
