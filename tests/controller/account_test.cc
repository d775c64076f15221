// The sign-in records on the wire: key order and types of what the client sends, strict
// decoding of what the service answers, and the sealed request as the service opens it.
#include <gtest/gtest.h>

#include <chrono>

#include "common/crypt/crypt.h"
#include "controller/request.h"
#include "controller/user.h"

namespace ostrel::controller {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A 32-character shared secret used both to seal and to open the payloads.
constexpr const char* kSecret = "0123456789abcdefghijABCDEFGHIJ01";

// ordered_json keeps keys in insertion order, so the dump shows the exact order the Request
// serializer writes.
TEST(Records, RequestKeysInOrderWithTypes) {
  Request r;
  r.AccessID = "id";
  r.AccessKey = "key";
  r.Username = "user<&>";
  r.Password = "pw";
  r.Timestamp = 1700000000;
  // Markup characters stay unescaped, the unset parent serializes as "", and the unset extensions
  // and metadata serialize as null.
  EXPECT_EQ(ordered_json(r).dump(),
            R"({"access_id":"id","access_key":"key","parent":"","username":"user<&>","password":"pw",)"
            R"("timestamp":1700000000,"extensions":null,"metadata":null})");
}

TEST(Records, ResponseAndRecordsKeysInOrder) {
  Response<Result> resp;
  resp.Code = 200;
  resp.Message = "ok";
  // The braced values follow the key order asserted below: name, host, port, ip, country, city,
  // mode.
  resp.Result.Node.push_back({"n", "h", "443", "192.0.2.1", "US", "LA", "forward"});
  resp.Timestamp = 5;
  ordered_json j = resp;
  std::vector<std::string> top, node, user;
  for (auto& [k, v] : j.items()) top.push_back(k);
  for (auto& [k, v] : j["result"]["node"][0].items()) node.push_back(k);
  // The user record is written with all of its keys even though none of them was set.
  for (auto& [k, v] : j["result"]["user"].items()) user.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"code", "message", "result", "timestamp"}));
  EXPECT_EQ(node, (std::vector<std::string>{"name", "host", "port", "ip", "country", "city", "mode"}));
  EXPECT_EQ(user, (std::vector<std::string>{
                      "id",          "userid",         "parent_id",     "parent", "username",   "password",   "expires",
                      "server_name", "server",         "secret",        "role",   "level",      "email",      "phone",
                      "name",        "subscribe_code", "referrer_code", "status", "created_at", "accessToken"}));
  // id stays a JSON integer while port stays text, as on the wire.
  EXPECT_TRUE(j["result"]["user"]["id"].is_number_integer());
  EXPECT_TRUE(j["result"]["node"][0]["port"].is_string());
}

// Decoding an answer: every ServerInfo field and every UserInfo field but "id" must be text;
// "id" and the envelope's numbers must be whole numbers. Absent keys and nulls are allowed.
TEST(Records, ResponseDecodingTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a piece of the error text, or nullptr for success
  };
  const Case cases[] = {
      {"complete", R"({"code":200,"message":"m","timestamp":1,"result":{"node":[{"name":"a","host":"h",
        "port":"443","ip":"192.0.2.1","country":"US","city":"c","mode":"DIRECT"}],"user":{"id":7,"username":"u",
        "secret":"s","server":"h"}}})",
       nullptr},
      {"absent and null fields", R"({"code":200,"result":{"node":[{"host":"h","port":null}],"user":null}})", nullptr},
      {"null node list", R"({"code":200,"result":{"node":null}})", nullptr},
      {"unknown keys ignored", R"({"code":200,"extra":[1],"result":{"node":[{"host":"h","zone":1}]}})", nullptr},
      {"port as a number", R"({"code":200,"result":{"node":[{"host":"h","port":443}]}})", "ServerInfo.port"},
      {"ip as a number", R"({"code":200,"result":{"node":[{"ip":3221225985}]}})", "ServerInfo.ip"},
      {"mode as a bool", R"({"code":200,"result":{"node":[{"mode":true}]}})", "ServerInfo.mode"},
      {"node not a list", R"({"code":200,"result":{"node":{"host":"h"}}})", "Result.node"},
      {"node entry not an object", R"({"code":200,"result":{"node":["h"]}})", "ServerInfo"},
      {"id as text", R"({"code":200,"result":{"user":{"id":"7"}}})", "UserInfo.id"},
      {"id with a fraction", R"({"code":200,"result":{"user":{"id":7.5}}})", "UserInfo.id"},
      {"id beyond 64 bits", R"({"code":200,"result":{"user":{"id":18446744073709551615}}})", "UserInfo.id"},
      {"secret as a number", R"({"code":200,"result":{"user":{"secret":1}}})", "UserInfo.secret"},
      {"code as text", R"({"code":"200"})", "Response.code"},
      {"timestamp as text", R"({"code":200,"timestamp":"1"})", "Response.timestamp"},
      {"envelope not an object", R"([200])", "Response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response<Result> r;
    std::string error;
    try {
      // get_to throws on a type mismatch; the message is caught and searched for the field path
      // given in the table, for example "ServerInfo.port" when port arrives as 443.
      json::parse(c.text).get_to(r);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!c.error) {
      // A success case must throw nothing at all.
      EXPECT_EQ(error, "");
    } else {
      // Only a piece of the message is required, so the text may carry more context around the
      // field path.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // The complete case is decoded again to check the values, not only the absence of an error.
  Response<Result> r;
  json::parse(cases[0].text).get_to(r);
  ASSERT_EQ(r.Result.Node.size(), 1u);
  EXPECT_EQ(r.Result.Node[0].Port, "443");
  EXPECT_EQ(r.Result.Node[0].Mode, "DIRECT");
  EXPECT_EQ(r.Result.User.Id, 7);
  EXPECT_EQ(r.Result.User.Secret, "s");
}

// What the service opens: the request text in key order, sealed with the shared secret.
TEST(Records, NewCryptoPayloadSealsTheRequestInOrder) {
  auto c = crypt::New(kSecret);
  // Taken before the call, so the payload's timestamp, in whole seconds since the epoch, must fall
  // within five seconds after it.
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto p = NewCryptoPayload("", "alice", "pa ss", "ID", "KEY", *c);
  ASSERT_FALSE(p.err) << p.err.Message();
  // The payload is unwrapped in reverse order of its making: base64 text, then decryption with the
  // shared secret, then decompression, which gives the JSON text.
  auto raw = crypt::DecodeBase64Raw(p.payload);
  ASSERT_FALSE(raw.err);
  auto clear = crypt::decrypt(raw.value, kSecret);
  ASSERT_FALSE(clear.err) << clear.err.Message();
  auto text = crypt::DeCompress(clear.value);
  ASSERT_FALSE(text.err);
  // Parsing into ordered_json keeps the sender's key order for the check below.
  auto j = ordered_json::parse(text.value);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_id", "access_key", "parent", "username", "password", "timestamp",
                                            "extensions", "metadata"}));
  EXPECT_EQ(j["access_id"], "ID");
  EXPECT_EQ(j["access_key"], "KEY");
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["password"], "pa ss");
  EXPECT_TRUE(j["extensions"].is_null());
  EXPECT_TRUE(j["metadata"].is_null());
  ASSERT_TRUE(j["timestamp"].is_number_integer());
  EXPECT_GE(j["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(j["timestamp"].get<std::int64_t>(), before + 5);

  // Opening with another secret fails; the same secret gives the typed record back.
  Request back;
  // Decrypt returns true on failure: a different secret must fail and the shared one must succeed.
  EXPECT_TRUE(crypt::New("another secret of thirty-two ch.")->Decrypt(p.payload, back));
  EXPECT_FALSE(c->Decrypt(p.payload, back));
  // A successful Decrypt fills the typed record.
  EXPECT_EQ(back.Username, "alice");
}

}  // namespace
}  // namespace ostrel::controller
