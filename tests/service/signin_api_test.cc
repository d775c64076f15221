// The service's sign-in API over real HTTPS on loopback: what it answers to good and refused
// requests, and its password records.
#include "service/signin_api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/crypt/api.h"
#include "common/request/request.h"
#include "testutil/loopback.h"

namespace ostrel::service {
namespace {

using controller::Request;
using controller::Response;
using controller::Result;
using ::ostrel::testutil::IoThread;
using ::ostrel::testutil::TestCA;

// Each shared value is 32 characters long; `Seal` and `Decrypt` use the seal secret for both
// directions.
constexpr const char* kSeal = "Seal5ecretSeal5ecretSeal5ecret01";
constexpr const char* kId = "AccessIdAccessIdAccessIdAccess01";
constexpr const char* kKey = "AccessKeyAccessKeyAccessKeyAcc01";

// Seconds since the epoch, the same unit as the request and response timestamps.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Password, HashAndVerify) {
  auto h = HashPassword("correct horse");
  // The salt is 32 characters and the hash 64 lowercase hex characters, as asserted below.
  EXPECT_EQ(h.salt.size(), 32u);
  EXPECT_EQ(h.hash.size(), 64u);
  EXPECT_EQ(h.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("correct horse", h));
  EXPECT_FALSE(VerifyPassword("correct horse ", h));
  EXPECT_FALSE(VerifyPassword("", h));
  // A fresh salt every time: the same password never gives the same record.
  auto again = HashPassword("correct horse");
  EXPECT_NE(again.salt, h.salt);
  EXPECT_NE(again.hash, h.hash);
  // Broken records never match.
  for (auto bad : {PasswordHash{h.salt, h.hash.substr(2)}, PasswordHash{h.salt, "zz" + h.hash.substr(2)},
                   PasswordHash{h.salt + "0", h.hash}, PasswordHash{again.salt, h.hash}}) {
    // A truncated hash, non-hex hash text, a lengthened salt and a different record's salt each
    // make verification fail.
    EXPECT_FALSE(VerifyPassword("correct horse", bad));
  }
}

class ApiTest : public ::testing::Test {
 protected:
  // Sets up one account and one node, then serves the API over HTTPS on loopback with a
  // certificate for 127.0.0.1. The account's `Password` must never come back in a response.
  ApiTest() {
    SignInApiOptions o;
    o.seal_secret = kSeal;
    o.access_id = kId;
    o.access_key = kKey;
    Account a;
    a.username = "alice";
    a.password = HashPassword("wonderland");
    a.info.Id = 42;
    a.info.Server = "node1.test";
    a.info.Secret = "trojan-secret";
    a.info.Expires = "2099-01-01";
    a.info.Password = "never sent";
    o.accounts = {a};
    o.nodes = {{"Node 1", "node1.test", "443", "192.0.2.1", "XX", "", "FORWARD"}};
    api_ = std::make_unique<SignInApi>(o);
    auto cert = TestCA().Issue({"127.0.0.1"});
    server_ = std::make_unique<HttpsServer>(io_.Executor(), cert.cert_pem, cert.key_pem, api_->Handler("primary"));
    // Port 0 lets the system pick a free port, which `URL` reads back through `server_->Port()`.
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
  }
  ~ApiTest() override {
    // The server is stopped before the io thread stops, and only then destroyed.
    server_->Stop();
    io_.Stop();
    server_.reset();
  }

  std::string URL(const std::string& path = "/api/v2/login") const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  Request Good() const {
    Request r;
    r.AccessID = kId;
    r.AccessKey = kKey;
    r.Username = "alice";
    r.Password = "wonderland";
    r.Timestamp = now();
    return r;
  }
  // Encrypts the request with the given secret. A secret other than the server's makes the body
  // undecodable, which the server answers with 400.
  std::string Seal(const Request& r, const std::string& secret = kSeal) {
    auto s = crypt::New(secret)->Encrypt(r);
    EXPECT_FALSE(s.err);
    return s.text;
  }

  IoThread io_;
  std::unique_ptr<SignInApi> api_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(ApiTest, AnswersTable) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string path = "/api/v2/login";
    std::string sealWith = kSeal;
    std::string rawBody;  // sent instead of the sealed request when set
    unsigned status;      // HTTP status
    std::int64_t code;    // Response code when the status is 200
  };
  auto same = [](Request&) {};
  // A wrong path gets 404, a body that cannot be unsealed gets 400, and wrong or empty access
  // credentials get 403, all as HTTP statuses. Timestamp and password failures come back as HTTP
  // 200 with a code in the sealed body. ±400 seconds gives 408 but −200 passes, so the window lies
  // between 200 and 400 seconds.
  const Case cases[] = {
      {"good", same, "/api/v2/login", kSeal, "", 200, 200},
      {"query ignored", same, "/api/v2/login?x=1", kSeal, "", 200, 200},
      {"other path", same, "/api/v2/logout", kSeal, "", 404, 0},
      {"not sealed", same, "/api/v2/login", kSeal, "hello", 400, 0},
      {"sealed with another secret", same, "/api/v2/login", "AnotherSecretAnotherSecretAnoth1", "", 400, 0},
      {"wrong access id", [](Request& r) { r.AccessID[0] ^= 1; }, "/api/v2/login", kSeal, "", 403, 0},
      {"wrong access key", [](Request& r) { r.AccessKey += "x"; }, "/api/v2/login", kSeal, "", 403, 0},
      {"empty access key", [](Request& r) { r.AccessKey.clear(); }, "/api/v2/login", kSeal, "", 403, 0},
      {"stale timestamp", [](Request& r) { r.Timestamp -= 400; }, "/api/v2/login", kSeal, "", 200, 408},
      {"future timestamp", [](Request& r) { r.Timestamp += 400; }, "/api/v2/login", kSeal, "", 200, 408},
      {"timestamp inside the window", [](Request& r) { r.Timestamp -= 200; }, "/api/v2/login", kSeal, "", 200, 200},
      {"wrong password", [](Request& r) { r.Password = "Wonderland"; }, "/api/v2/login", kSeal, "", 200, 401},
      {"empty password", [](Request& r) { r.Password.clear(); }, "/api/v2/login", kSeal, "", 200, 401},
      {"unknown user", [](Request& r) { r.Username = "bob"; }, "/api/v2/login", kSeal, "", 200, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Good();
    c.change(r);
    auto body = c.rawBody.empty() ? Seal(r, c.sealWith) : c.rawBody;
    auto got = request::Post(URL(c.path), body);
    // The client reports every non-200 status with the same message prefix followed by the status
    // number.
    if (c.status != 200) {
      EXPECT_EQ(got.err.Message(), "404 Not Found!, " + std::to_string(c.status));
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Message();
    Response<Result> resp;
    ASSERT_FALSE(crypt::New(kSeal)->Decrypt(got.body, resp));
    EXPECT_EQ(resp.Code, c.code);
    EXPECT_NEAR(resp.Timestamp, now(), 5);
    // Success carries the user and node list without the stored password, and a refusal carries
    // neither the secret nor any nodes.
    if (c.code == 200) {
      EXPECT_EQ(resp.Result.User.Username, "alice");
      EXPECT_EQ(resp.Result.User.Id, 42);
      EXPECT_EQ(resp.Result.User.Secret, "trojan-secret");
      EXPECT_EQ(resp.Result.User.Server, "node1.test");
      EXPECT_EQ(resp.Result.User.Password, "");
      ASSERT_EQ(resp.Result.Node.size(), 1u);
      EXPECT_EQ(resp.Result.Node[0].Port, "443");
    } else {
      EXPECT_EQ(resp.Result.User.Secret, "");
      EXPECT_TRUE(resp.Result.Node.empty());
    }
  }
  // `Seen` records every request, including refused ones. Index 2 is the "other path" case, which
  // was logged with status 404.
  auto seen = api_->Seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].listener, "primary");
  EXPECT_EQ(seen[0].code, 200);
  EXPECT_EQ(seen[2].status, 404u);
}

TEST_F(ApiTest, FaultAnswersEveryRequestThenServesAgain) {
  // A fault of 500 on the listener answers every request with that status, and setting it to 0
  // restores normal answers.
  api_->SetFault("primary", 500);
  auto body = Seal(Good());
  EXPECT_EQ(request::Post(URL(), body).err.Message(), "404 Not Found!, 500");
  api_->SetFault("primary", 0);
  auto ok = request::Post(URL(), body);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  auto seen = api_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Both requests sent the same sealed body, so their recorded digests must match even though only
  // the second one was served.
  EXPECT_EQ(seen[0].body_sha256, seen[1].body_sha256);
}

}  // namespace
}  // namespace ostrel::service
