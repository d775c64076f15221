/*
 * Checks the utility helpers against references built independently here: zlib streams come from
 * zlib's compress2 and base64 text from a hand-written unpadded encoder. They are fed to
 * DecodeZlibBase64 as a table of good and broken inputs, and round-tripped through
 * EncodeZlibBase64. A fixture owning a temporary directory backs the SHA256File, ReadFile and
 * IsExistsPath checks, and a table pins down CleanPath and JoinPath. Failing decodes and hashes
 * are expected to return an error together with an empty value.
 */
#include "common/utils/utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testutil/temp_dir.h"

namespace ostrel::utils {
namespace {

std::string Zlib(const std::string& raw) {
  // compressBound gives the worst-case output size; compress2 lowers size to the bytes actually
  // written, and the resize trims the buffer to that.
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  z.resize(size);
  return z;
}

// Unpadded standard base64, written out independently of the code under test.
std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  // Older bits shift out of acc; at most its low 13 bits are ever read and unsigned wraparound is
  // defined, so long input cannot corrupt the output.
  unsigned acc = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 leftover bits are zero-filled into one last character and no '=' is added; for "M",
  // 0x4D gives 'T', then its low 2 bits shifted left by 4 give 'Q', so "TQ".
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

TEST(DecodeZlibBase64Test, Table) {
  // A text line, a long run that compresses well, and a NUL and a 0xff byte, so binary data must
  // survive the round trip.
  const std::string raw = "rules.config.dat\n" + std::string(5000, 'x') + "\x00\xff end";
  const std::string z = Zlib(raw);
  const std::string text = Base64(z);
  std::string crlf;
  // Splits the text into 76-character lines ending in CR LF, as in MIME base64 bodies, so the
  // decoder must skip line breaks.
  for (std::size_t i = 0; i < text.size(); i += 76) crlf += text.substr(i, 76) + "\r\n";
  std::string badSum = z;
  badSum.back() ^= 1;  // Adler-32 trailer
  std::string badHeader = z;
  // Overwrites the first header byte so that the stream header no longer validates.
  badHeader[0] = 0x79;

  // The padding case appends '=' up to a multiple of four, or four '=' when already aligned, so
  // any padding is refused; data after a complete stream is ignored, while a half stream or empty
  // input reports unexpected EOF.
  struct Case {
    const char* name;
    std::string in;
    const char* err;  // nullptr: decodes to raw
  } cases[] = {
      {"plain", text, nullptr},
      {"lines with CR LF", crlf, nullptr},
      {"trailing bytes after the stream", Base64(z + "trailing"), nullptr},
      {"padding", text + (text.size() % 4 ? std::string(4 - text.size() % 4, '=') : "===="), "illegal base64"},
      {"blank", text.substr(0, 8) + " " + text.substr(8), "illegal base64 data at input byte 8"},
      {"url alphabet", text + "-", "illegal base64"},
      {"altered checksum", Base64(badSum), "zlib: invalid checksum"},
      {"bad header", Base64(badHeader), "zlib: invalid header"},
      {"truncated stream", Base64(z.substr(0, z.size() / 2)), "unexpected EOF"},
      {"empty", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Result r = DecodeZlibBase64(c.in);
    if (c.err == nullptr) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
      EXPECT_EQ(r.value, raw) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      // rfind with start position 0 can only match at the front, so this is a starts-with check on
      // the error text.
      EXPECT_EQ(r.err.Message().rfind(c.err, 0), 0u) << c.name << ": " << r.err.Message();
      EXPECT_TRUE(r.value.empty()) << c.name;
    }
  }
}

TEST(DecodeZlibBase64Test, EncoderRoundTrip) {
  // The sizes include 0 and one above 65535; the bytes i*7 wrap modulo 256 through the char cast,
  // so every byte value occurs.
  for (std::size_t n : {0, 1, 2, 3, 100, 70000}) {
    std::string raw;
    for (std::size_t i = 0; i < n; ++i) raw.push_back(static_cast<char>(i * 7));
    std::string text = EncodeZlibBase64(raw);
    // The encoder never pads, which matches the decoder's refusal of '='.
    EXPECT_EQ(text.find('='), std::string::npos);
    Result r = DecodeZlibBase64(text);
    ASSERT_FALSE(r.err) << n;
    EXPECT_EQ(r.value, raw) << n;
  }
}

class FileTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Declared after tmp_ so that it is initialized from an already constructed temporary directory;
  // swapping the two members would read tmp_ before it exists.
  std::filesystem::path dir_{tmp_.path()};
};

TEST_F(FileTest, SHA256File) {
  std::string empty = (dir_ / "empty").string();
  // A temporary stream that is opened and closed leaves a zero-length file.
  std::ofstream(empty).close();
  Result r = SHA256File(empty);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string abc = (dir_ / "abc").string();
  std::ofstream(abc) << "abc";
  EXPECT_EQ(SHA256File(abc).value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string big = (dir_ / "big").string();  // longer than one read buffer
  std::ofstream(big) << std::string(200000, 'a');
  EXPECT_EQ(SHA256File(big).value, "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");

  Result missing = SHA256File((dir_ / "absent").string());
  ASSERT_TRUE(missing.err);
  // The error text has the form "open <path>: <system message>".
  EXPECT_EQ(missing.err.Message(), "open " + (dir_ / "absent").string() + ": No such file or directory");
  EXPECT_TRUE(missing.value.empty());
}

TEST_F(FileTest, ReadFile) {
  // Written in binary mode so that the embedded NUL and the bytes after it reach the file.
  std::ofstream(dir_ / "f", std::ios::binary) << std::string(40000, 'z') << '\0' << "end";
  Result r = ReadFile((dir_ / "f").string());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, std::string(40000, 'z') + std::string(1, '\0') + "end");
  // A directory exists but cannot be read as a file, so an error is expected.
  EXPECT_TRUE(ReadFile(dir_.string()).err);  // a directory
  EXPECT_TRUE(ReadFile((dir_ / "absent").string()).err);
}

TEST_F(FileTest, IsExistsPath) {
  EXPECT_TRUE(IsExistsPath(dir_.string()));
  std::ofstream(dir_ / "f") << "x";
  EXPECT_TRUE(IsExistsPath((dir_ / "f").string()));
  EXPECT_FALSE(IsExistsPath((dir_ / "absent").string()));
  // A path that continues below a regular file counts as absent rather than raising an error.
  EXPECT_FALSE(IsExistsPath((dir_ / "f" / "below-a-file").string()));
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/home/u/.Calvex//x", "/home/u/.Calvex/x"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"C:/Users/ann/AppData/Local/.Calvex/", "C:/Users/ann/AppData/Local/.Calvex"},
  };
  // Traced rules: "" becomes "."; ".." at the root is dropped ("/../a" gives "/a"), but a leading
  // relative ".." stays; "." parts, doubled slashes and a trailing slash all vanish.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/home/u/.Calvex/", "config.yaml"), "/home/u/.Calvex/config.yaml");
  // A trailing slash on the first part does not double the separator.
  EXPECT_EQ(JoinPath("/AppData/Local/.Calvex/", "user.config.dat"), "/AppData/Local/.Calvex/user.config.dat");
}

}  // namespace
}  // namespace ostrel::utils
