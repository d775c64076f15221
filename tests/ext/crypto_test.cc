/*
 * Tests the file-sealing helpers: scrypt key derivation, AES-256-GCM, and the sealed file layout
 * of a 4-byte version, a 12-byte salt, a 12-byte nonce, the ciphertext and a 16-byte tag.
 * Known-answer vectors pin the primitives, and a file sealed elsewhere pins the layout. The other
 * tests cover round trips, file mode, whole-file replacement, and the exact error text for each
 * kind of damaged, missing or unreadable input. Hex, Unhex, Slurp and Spit are local byte and file
 * helpers used to build and inspect those files.
 */
#include "ext/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testutil/temp_dir.h"

namespace ostrel::ext {
namespace {

// 32 characters long; every sealed-file test uses it, so a file written in one step opens in the
// next.
const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";

// Reads pairs of hex digits; an odd trailing digit is dropped by the i + 1 < size bound, so "0a1"
// gives the single byte 0x0a, and std::stoi throws on a non-hex pair.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes two digits per byte, high nibble first, so 0xa5 becomes "a5"; iterating as unsigned char
// keeps bytes of 0x80 and above from shifting to a negative index.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A missing file yields an empty string rather than an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates, so a shorter write fully replaces the earlier contents; RefusesDamagedFiles relies on
// this when it reuses one path for every case.
void Spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Known answers pin the derivation parameters and the cipher mode.
TEST(NewKey, MatchesScryptN16384R8P1) {
  // RFC 7914 test vector 3 (first 32 bytes of its 64-byte output).
  auto k = NewKey("SodiumChloride", "pleaseletmein");
  ASSERT_FALSE(k.err) << k.err.Message();
  EXPECT_EQ(Hex(k.value), "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
}

TEST(CryptoGCM, MatchesAes256GcmVector) {
  // GCM test case 14: zero key, zero 96-bit IV, one zero block.
  cryptoGCM g{std::string(12, '\0'), std::string(12, '\0'), std::string(32, '\0')};
  auto c = g.Encrypt(std::string(16, '\0'));
  ASSERT_FALSE(c.err);
  EXPECT_EQ(Hex(c.value), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto p = g.Decrypt(c.value);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value, std::string(16, '\0'));
}

TEST(CryptoGCM, RejectsShortOrAlteredInput) {
  auto g = NewGCM("saltsaltsalt", "noncenonceno", kSecret);
  ASSERT_FALSE(g.err);
  auto c = g.gcm.Encrypt("hello");
  // The bad inputs are empty, a 15-byte prefix (shorter than the 16-byte tag), the ciphertext
  // without its first byte, and the ciphertext with one byte appended; each must give the same
  // authentication error and no plaintext.
  for (std::string bad : {std::string(), c.value.substr(0, 15), c.value.substr(1), c.value + "x"}) {
    auto p = g.gcm.Decrypt(bad);
    EXPECT_EQ(p.err.Message(), "cipher: message authentication failed");
    EXPECT_TRUE(p.value.empty());
  }
}

TEST(SealedFile, OpensAFileSealedByAnIndependentImplementation) {
  testutil::TempDir dir;
  // Sealed with Python's hashlib.scrypt + cryptography AESGCM: salt 00..0b, nonce 0c..17.
  Spit(
      dir / "f",
      Unhex("01000000000102030405060708090a0b0c0d0e0f1011121314151617d77db660afaeab08ee49bc5d9a20237488cfcf4187717fff19"
            "27a7f158ce4a13bbcb5a2e0b9bfd6f2f77545da44cfdd6a78643aba8cc8ff60f3304016816c5a30d8c93a5dc17966e825585d327a3"
            "eb9b421e433bc12a380068b2c31fb25325b9f00626534945a1a1809f14b86700acacfca4f6cd1f71d30503b6ec17fd78334ccbaacb"
            "8350e88d"));
  auto r = DecryptFileToRaw(dir / "f", kSecret);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, R"({"parent":"","username":"ann","password":"pw","global":true,"remember":true,"auto":false,)"
                     R"("metadata":null,"last_time":0})");
}

TEST(SealedFile, RoundTripWithFreshSaltAndNonceEachWrite) {
  testutil::TempDir dir;
  const std::string plain = R"({"username":"ann","password":""})";
  ASSERT_FALSE(EncryptRawToFile(dir / "a", plain, kSecret));
  ASSERT_FALSE(EncryptRawToFile(dir / "b", plain, kSecret));
  const std::string a = Slurp(dir / "a"), b = Slurp(dir / "b");
  // The plaintext is 32 bytes, so the file must be 28 + 32 + 16 = 76 bytes; the header size is 28
  // (4 + 12 + 12), as the empty-plaintext test shows.
  ASSERT_EQ(a.size(), versionSaltNonceSize + plain.size() + tagSize);
  // The version is the 32-bit value 1 stored little-endian; a big-endian word is refused in
  // RefusesDamagedFiles.
  EXPECT_EQ(a.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_NE(a.substr(4, 12), b.substr(4, 12)) << "salt reused";
  EXPECT_NE(a.substr(16, 12), b.substr(16, 12)) << "nonce reused";
  // The salt and the nonce are drawn separately, so they must also differ within a single file.
  EXPECT_NE(a.substr(4, 12), a.substr(16, 12));
  for (const char* name : {"a", "b"}) {
    auto r = DecryptFileToRaw(dir / name, kSecret);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, plain);
  }
}

TEST(SealedFile, EmptyPlaintextRoundTrips) {
  testutil::TempDir dir;
  ASSERT_FALSE(EncryptRawToFile(dir / "f", "", kSecret));
  // A 28-byte header plus the 16-byte tag, with no ciphertext bytes for an empty plaintext.
  EXPECT_EQ(Slurp(dir / "f").size(), 28u + 16u);
  auto r = DecryptFileToRaw(dir / "f", kSecret);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, "");
}

TEST(SealedFile, WrittenOwnerOnlyAndReplacedAsAWhole) {
  testutil::TempDir dir;
  // A 5000-byte write followed by a 5-byte one checks that no tail of the first write survives.
  ASSERT_FALSE(EncryptRawToFile(dir / "f", std::string(5000, 'x'), kSecret));
  ASSERT_FALSE(EncryptRawToFile(dir / "f", "short", kSecret));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  // Only the owner's read and write bits may be set; group and other get none.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DecryptFileToRaw(dir / "f", kSecret).value, "short");
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A count of one shows that no side file from the writes is left behind.
  EXPECT_EQ(entries, 1);
}

TEST(SealedFile, WriteIntoMissingDirectoryFails) {
  testutil::TempDir dir;
  // The returned error is true on failure; missing parent directories are not created.
  EXPECT_TRUE(EncryptRawToFile(dir / "no/such/f", "x", kSecret));
}

// Each case damages a good file; the reader must refuse it with the given text.
TEST(SealedFile, RefusesDamagedFiles) {
  testutil::TempDir dir;
  ASSERT_FALSE(EncryptRawToFile(dir / "good", "payload", kSecret));
  const std::string good = Slurp(dir / "good");
  // Toggles the lowest bit of one byte; offsets 4, 15, 16 and 28 hit the first and last salt
  // bytes, the first nonce byte and the first ciphertext byte.
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Authentication failures from the file reader carry this prefix, unlike the bare message from
  // Decrypt.
  const std::string auth = "DecryptFileToRaw decode... Err:cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string data;
    std::string secret;
    std::string want;
  } cases[] = {
      {"27 bytes, version 1", std::string("\x01\x00\x00\x00", 4) + std::string(23, 'a'), kSecret,
       "Invalid byte length."},
      {"empty", "", kSecret, "Invalid byte length."},
      {"exactly 28 bytes", std::string("\x01\x00\x00\x00", 4) + std::string(24, 'a'), kSecret, auth},
      {"big-endian version", std::string("\x00\x00\x00\x01", 4) + good.substr(4), kSecret,
       "DecryptFileToRaw decode Version failed!"},
      {"version 2", std::string("\x02\x00\x00\x00", 4) + good.substr(4), kSecret,
       "DecryptFileToRaw decode Version failed!"},
      {"other secret", good, "vutsrqponmlkjihgfedcba9876543210", auth},
      {"salt bit", flip(4), kSecret, auth},
      {"last salt bit", flip(15), kSecret, auth},
      {"nonce bit", flip(16), kSecret, auth},
      {"ciphertext bit", flip(28), kSecret, auth},
      {"tag bit", flip(good.size() - 1), kSecret, auth},
      {"truncated tag", good.substr(0, good.size() - 1), kSecret, auth},
  };
  // Length is checked before the version, and the version before decryption: 27 bytes fails on
  // length, while exactly 28 passes the length check and fails only at authentication.
  for (const auto& c : cases) {
    Spit(dir / "bad", c.data);
    auto r = DecryptFileToRaw(dir / "bad", c.secret);
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    EXPECT_TRUE(r.value.empty()) << c.name;
  }
}

TEST(SealedFile, MissingAndUnreadablePaths) {
  testutil::TempDir dir;
  auto missing = DecryptFileToRaw(dir / "none", kSecret);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix, because the rest carries
  // system error text.
  EXPECT_EQ(missing.err.Message().rfind("DecryptFileToRaw Not Found input file Err:", 0), 0u) << missing.err.Message();
  // A directory exists but cannot be read as a file, so it fails at the read step rather than the
  // existence check.
  auto isdir = DecryptFileToRaw(dir.path(), kSecret);
  EXPECT_EQ(isdir.err.Message().rfind("DecryptFileToRaw ReadFile Err:", 0), 0u) << isdir.err.Message();
  EXPECT_TRUE(IsExistsPath(dir.path()));
  EXPECT_FALSE(IsExistsPath(dir / "none"));
}

}  // namespace
}  // namespace ostrel::ext
