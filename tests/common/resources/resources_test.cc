#include "common/resources/resources.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ostrel::resources {
namespace {

std::uint32_t LE(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}
std::uint32_t BE32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// One-image ICO of `px` pixels holding an uncompressed 32-bit bitmap with its AND mask.
void ExpectIcon(const std::string& ico, int px) {
  ASSERT_GE(ico.size(), 22u + 40u);
  EXPECT_EQ(LE(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(LE(ico, 2, 2), 1u);  // icon
  EXPECT_EQ(LE(ico, 4, 2), 1u);  // one image
  EXPECT_EQ(static_cast<std::uint8_t>(ico[6]), px);
  EXPECT_EQ(static_cast<std::uint8_t>(ico[7]), px);
  EXPECT_EQ(LE(ico, 12, 2), 32u);  // bits per pixel
  std::uint32_t size = LE(ico, 14, 4), offset = LE(ico, 18, 4);
  ASSERT_EQ(offset + size, ico.size());
  EXPECT_EQ(LE(ico, offset, 4), 40u);  // BITMAPINFOHEADER, not PNG data
  EXPECT_EQ(LE(ico, offset + 4, 4), static_cast<std::uint32_t>(px));
  EXPECT_EQ(LE(ico, offset + 8, 4), static_cast<std::uint32_t>(2 * px));  // colour and mask rows
  EXPECT_EQ(LE(ico, offset + 14, 2), 32u);
  std::uint32_t maskRow = ((px + 31) / 32) * 4;
  EXPECT_EQ(size, 40u + px * px * 4u + maskRow * px);
  // Transparent corner, opaque centre (pixels are stored bottom-up as BGRA).
  std::size_t pixels = offset + 40;
  EXPECT_EQ(static_cast<std::uint8_t>(ico[pixels + ((px - 1) * px + 0) * 4 + 3]), 0);  // top-left
  std::size_t centre = pixels + ((px / 2) * px + px / 2) * 4;
  EXPECT_GT(static_cast<std::uint8_t>(ico[centre + 3]), 200);
  EXPECT_GT(static_cast<std::uint8_t>(ico[centre + 1]), static_cast<std::uint8_t>(ico[centre + 2]));  // green
}

TEST(ResourcesTest, Icons) {
  struct Case {
    int size;
    int px;
  } cases[] = {{16, 16}, {32, 32}, {48, 48}, {96, 96}, {64, 96}, {0, 96}, {-1, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    utils::Result r = GetIcon(c.size);
    ASSERT_FALSE(r.err) << r.err.Message();
    ExpectIcon(r.value, c.px);
  }
}

void ExpectPNG(const std::string& png, std::uint32_t w, std::uint32_t h) {
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BE32(png, 16), w);
  EXPECT_EQ(BE32(png, 20), h);
  EXPECT_EQ(static_cast<std::uint8_t>(png[24]), 8);  // bit depth
  EXPECT_EQ(static_cast<std::uint8_t>(png[25]), 6);  // RGBA
}

TEST(ResourcesTest, TitleAndLeaf) {
  utils::Result title = Get("ostrel.title");
  ASSERT_FALSE(title.err);
  ExpectPNG(title.value, 193, 49);
  utils::Result leaf = GetLeafPNG();
  ASSERT_FALSE(leaf.err);
  ExpectPNG(leaf.value, 96, 96);

  for (const char* name : {"OSTREL.title", "ostrel.title ", "", "ostrel"}) {
    utils::Result r = Get(name);
    ASSERT_TRUE(r.err) << name;
    EXPECT_EQ(r.err.Message(), "not found");
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(ResourcesTest, EveryCallOwnsItsBytes) {
  utils::Result a = GetIcon(32), b = GetIcon(32);
  ASSERT_EQ(a.value, b.value);
  a.value[30] ^= 0x55;
  EXPECT_NE(a.value, GetIcon(32).value);
  EXPECT_EQ(b.value, GetIcon(32).value);
}

}  // namespace
}  // namespace ostrel::resources
