/*
 * Tests the sealing codec. Records become JSON, are zlib-compressed, encrypted under a secret and
 * written as unpadded base64, and Decrypt reverses each step. The Open helper undoes the layers
 * one at a time, so tests can inspect the sealed bytes and the JSON text separately. The sealed
 * bytes are a 4-byte version, then salt, nonce, ciphertext and a 16-byte tag. Further tests cover
 * a reference text, fresh salt and nonce per seal, refusal of damaged input by error text, the
 * base64 table and the zlib stream.
 */
#include "common/crypt/crypt.h"

#include <gtest/gtest.h>

namespace ostrel::crypt {
namespace {

// Shared by every test; the wrong-secret case opens with a different 32-character secret.
const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";

// A typed record with its JSON keys in declaration order.
struct Request {
  std::string AccessID;
  std::string Username;
  std::int64_t Timestamp = 0;
};
void to_json(nlohmann::ordered_json& j, const Request& r) {
  j = nlohmann::ordered_json{{"access_id", r.AccessID}, {"username", r.Username}, {"timestamp", r.Timestamp}};
}
void from_json(const nlohmann::json& j, Request& r) {
  j.at("access_id").get_to(r.AccessID);
  j.at("username").get_to(r.Username);
  j.at("timestamp").get_to(r.Timestamp);
}

// The sealed bytes and the JSON text inside a sealed text.
struct Opened {
  std::string sealed;
  std::string json;
};
// Failures are non-fatal expectations, so a broken step still returns; sealed is the decoded
// binary and json the decompressed text.
Opened Open(const std::string& text, const std::string& secret = kSecret) {
  auto raw = DecodeBase64Raw(text);
  EXPECT_FALSE(raw.err) << raw.err.Message();
  auto clear = decrypt(raw.value, secret);
  EXPECT_FALSE(clear.err) << clear.err.Message();
  auto plain = DeCompress(clear.value);
  EXPECT_FALSE(plain.err) << plain.err.Message();
  return {raw.value, plain.value};
}

// The reference text fixes salt and nonce, so matching its record checks that layout, key
// derivation, compression and cipher agree with this code.
TEST(Crypt, OpensATextSealedByAnIndependentImplementation) {
  // Python: scrypt (hashlib), zlib level 6, AESGCM (cryptography); salt 00..0b, nonce 0c..17.
  const std::string text =
      "AQAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWF9TDbVeXBYo1mcGsTYbSB82gkI9uphOvUSkrW3OucP0XTjJ70i+a09m5/7HYRop90r59a0GXZfW"
      "g5G8re6zRFXtoK4TVk+0iAGt/nRzY9ahkRNg21Bo";
  nlohmann::json j;
  auto c = New(kSecret);
  ASSERT_FALSE(c->Decrypt(text, j));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"code":200,"message":"a<b>&c","result":{"node":[],"user":{"id":7}}})"));
}

TEST(Crypt, SealsFreshlyEveryTimeAndOpensToTheSameRecord) {
  auto c = New(kSecret);
  const Request in{"id<1>&", "ann", 1700000000};
  auto a = c->Encrypt(in);
  auto b = c->Encrypt(in);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // Two seals of one record differ because each draws a new salt and nonce.
  EXPECT_NE(a.text, b.text);
  for (const auto& t : {a.text, b.text}) {
    EXPECT_EQ(t.find('='), std::string::npos) << t;
    Request out;
    ASSERT_FALSE(c->Decrypt(t, out));
    EXPECT_EQ(out.AccessID, in.AccessID);
    EXPECT_EQ(out.Username, in.Username);
    EXPECT_EQ(out.Timestamp, in.Timestamp);
  }
  const auto oa = Open(a.text), ob = Open(b.text);
  // Bytes 4 to 15 are the salt and bytes 16 to 27 the nonce.
  EXPECT_NE(oa.sealed.substr(4, 12), ob.sealed.substr(4, 12)) << "salt reused";
  EXPECT_NE(oa.sealed.substr(16, 12), ob.sealed.substr(16, 12)) << "nonce reused";
}

TEST(Crypt, WireLayoutAndJsonText) {
  auto c = New(kSecret);
  auto t = c->Encrypt(Request{"a<b>&c", "ann", 5});
  ASSERT_FALSE(t.err);
  const auto o = Open(t.text);
  // Version 1 as a 4-byte little-endian integer.
  EXPECT_EQ(o.sealed.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  // Declaration order kept; <, > and & escaped inside strings.
  EXPECT_EQ(o.json, R"({"access_id":"a\u003cb\u003e\u0026c","username":"ann","timestamp":5})");
  auto compressed = Compress(o.json);
  ASSERT_FALSE(compressed.err);
  // 28 header bytes plus the compressed length plus a 16-byte tag, so the ciphertext is exactly as
  // long as the compressed text.
  EXPECT_EQ(o.sealed.size(), versionSaltNonceSize + compressed.value.size() + 16);
}

// ordered_json keeps insertion order; plain nlohmann::json sorts keys, so z then a comes out as a
// then z.
TEST(Crypt, SealsPlainJsonValues) {
  auto c = New(kSecret);
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", nullptr}};
  auto t = c->Encrypt(ordered);
  ASSERT_FALSE(t.err);
  EXPECT_EQ(Open(t.text).json, R"({"z":1,"a":null})");
  auto sorted = c->Encrypt(nlohmann::json{{"z", 1}, {"a", "&"}});
  ASSERT_FALSE(sorted.err);
  EXPECT_EQ(Open(sorted.text).json, R"({"a":"\u0026","z":1})");
}

// Bytes that are not UTF-8 make the JSON encoder fail; the error is returned with an empty text
// instead of being thrown.
TEST(Crypt, InvalidUtf8IsAnEncoderError) {
  auto c = New(kSecret);
  auto t = c->Encrypt(nlohmann::ordered_json{{"password", std::string("\xff\xfe")}});
  EXPECT_TRUE(t.err);
  EXPECT_TRUE(t.text.empty());
}

// Sealed bytes shaped by hand, given as text to Decrypt.
TEST(Crypt, RefusesBadTexts) {
  auto c = New(kSecret);
  auto good = c->Encrypt(nlohmann::json{{"code", 200}});
  ASSERT_FALSE(good.err);
  const std::string sealed = Open(good.text).sealed;
  auto text = [](std::string bytes) { return EncodeBase64Raw(bytes); };
  // Flips the top bit of one sealed byte and re-encodes, so only the cipher stage can catch it; 27
  // is the last nonce byte and 28 the first ciphertext byte.
  auto flip = [&](std::size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 0x80);
    return text(s);
  };
  const std::string v1("\x01\x00\x00\x00", 4);
  const std::string auth = "cipher: message authentication failed";
  // 27 bytes (4 version + 23) is one short of the version, salt and nonce header, while exactly 28
  // passes the length check and fails only at authentication.
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {"27 bytes, version 1", text(v1 + std::string(23, 'a')), kSecret, "Invalid byte length."},
      {"exactly 28 bytes", text(v1 + std::string(24, 'a')), kSecret, auth},
      {"version 2", text(std::string("\x02\x00\x00\x00", 4) + sealed.substr(4)), kSecret,
       "Decrypt decode Version failed!"},
      {"big-endian version", text(std::string("\x00\x00\x00\x01", 4) + sealed.substr(4)), kSecret,
       "Decrypt decode Version failed!"},
      {"other secret", good.text, "vutsrqponmlkjihgfedcba9876543210", auth},
      {"salt bit", flip(4), kSecret, auth},
      {"nonce bit", flip(27), kSecret, auth},
      {"ciphertext bit", flip(28), kSecret, auth},
      {"tag bit", flip(sealed.size() - 1), kSecret, auth},
      {"padded", good.text + std::string((4 - good.text.size() % 4) % 4, '=') + "==", kSecret,
       "illegal base64 data at input byte"},
      {"padding inside", "AQAA=AAA", kSecret, "illegal base64 data at input byte 4"},
      {"foreign byte", "AQAA-AAA", kSecret, "illegal base64 data at input byte 4"},
      {"empty", "", kSecret, "Invalid byte length."},
  };
  for (const auto& cs : cases) {
    // A sentinel value proves that a failed Decrypt leaves its target unchanged.
    nlohmann::json j = "untouched";
    auto err = New(cs.secret)->Decrypt(cs.text, j);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(err.Message().rfind(cs.want, 0), 0u) << cs.name << ": " << err.Message();
    EXPECT_EQ(j, "untouched") << cs.name;
  }
}

// Failures at three layers: sealed text that is not JSON, JSON whose access_id is a number where
// the record wants a string, and sealed bytes that are not a zlib stream.
TEST(Crypt, RefusesSealedNonJsonAndTypeMismatch) {
  auto c = New(kSecret);
  auto compressed = Compress("not json");
  auto sealed = encrypt(compressed.value, kSecret);
  ASSERT_FALSE(sealed.err);
  nlohmann::json j;
  EXPECT_TRUE(c->Decrypt(EncodeBase64Raw(sealed.value), j));
  auto bad = c->Encrypt(nlohmann::json{{"access_id", 1}, {"username", "x"}, {"timestamp", 1}});
  Request r;
  EXPECT_TRUE(c->Decrypt(bad.text, r));
  // Sealed bytes that are not a zlib stream.
  auto raw = encrypt("plain bytes", kSecret);
  EXPECT_EQ(c->Decrypt(EncodeBase64Raw(raw.value), j).Message().rfind("zlib: ", 0), 0u);
}

// Unpadded standard alphabet. Line breaks are skipped on decode, while a leftover single
// character, '=' padding, spaces, '_' and '-' are refused. The round trip back to text is checked
// only without line breaks, since encoding never adds them.
TEST(Base64Raw, Table) {
  struct Case {
    std::string text;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"Zg", "f", true},
      {"Zm8", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYg", "foob", true},
      {"Zm9v\r\nYg", "foob", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"Z", "", false},
      {"Zm9vY", "", false},
      {"Zg==", "", false},
      {"Zm9v YQ", "", false},
      {"Zm9v_-", "", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Raw(c.text);
    EXPECT_EQ(!r.err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value, c.bytes) << c.text;
      if (c.text.find('\n') == std::string::npos) {
        EXPECT_EQ(EncodeBase64Raw(c.bytes), c.text);
      }
    }
  }
}

TEST(Zlib, DefaultLevelStreamAndErrors) {
  const std::string text(1000, 'a');
  auto z = Compress(text);
  ASSERT_FALSE(z.err);
  // CMF 0x78 (deflate, 32K window), FLG 0x9c: level 6, no preset dictionary.
  EXPECT_EQ(z.value.substr(0, 2), "\x78\x9c");
  EXPECT_EQ(DeCompress(z.value).value, text);
  auto empty = Compress("");
  EXPECT_EQ(DeCompress(empty.value).value, "");
  // A stream cut 3 bytes short and an empty input both report unexpected EOF.
  EXPECT_EQ(DeCompress(z.value.substr(0, z.value.size() - 3)).err.Message(), "unexpected EOF");
  EXPECT_EQ(DeCompress("").err.Message(), "unexpected EOF");
  std::string bad_sum = z.value;
  // Flipping a bit of the last byte breaks the trailing Adler-32 checksum.
  bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);
  EXPECT_EQ(DeCompress(bad_sum).err.Message().rfind("zlib: ", 0), 0u);
  EXPECT_EQ(DeCompress(std::string("\x00\x01garbage", 9)).err.Message().rfind("zlib: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::crypt
