/*
 * Checks the path from BMP bytes to a stored icon: decode_bmp turns 32×32 pixels into a pack of
 * 512 bytes (1,024 pixels at 4 bits of grey) and a PNG of fixed size. The input is built in memory
 * from a BmpSpec, so a test changes the header fields it cares about and keeps the rest valid.
 * Results are compared with exact bytes and hashes, so a change in rounding, pixel order or PNG
 * layout shows up. Refusals are told apart by their message.
 */
#include "apps/bitmap.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "apps/icon_set.hpp"

namespace bv::apps {
namespace {

// The low n bytes of v, lowest first, as BMP stores its numbers: le(40, 4) is 28 00 00 00. n may
// be at most 4, the width of v.
std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  return s;
}

// The defaults describe a valid icon: 32×32, 32 bits, uncompressed, rows stored bottom-up. The
// masks reach the file only when header is larger than 40.
struct BmpSpec {
  std::uint32_t header = 40;
  std::int32_t width = 32;
  std::int32_t height = 32;
  std::uint16_t bpp = 32;
  std::uint32_t compression = 0;
  std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
};

// A BMP of one pixel value everywhere, or of `pixel(x, stored_row)`.
template <class F>
std::string make_bmp(const BmpSpec& s, F pixel) {
  // These fields add up to 54 bytes: 14 of file header and 40 of info header. The file size field
  // stays 0, and the pixel offset is 14 + header, just past any masks.
  std::string h = "BM" + le(0, 4) + le(0, 4) + le(14 + s.header, 4) + le(s.header, 4) +
                  le(static_cast<std::uint32_t>(s.width), 4) + le(static_cast<std::uint32_t>(s.height), 4) + le(1, 2) +
                  le(s.bpp, 2) + le(s.compression, 4) + std::string(20, '\0');
  std::string ext;
  for (std::uint32_t m : s.masks) ext += le(m, 4);
  // Header 40 cuts the masks away, and 56 keeps all 16 bytes. The subtraction is unsigned, so
  // header must not be below 40.
  ext.resize(s.header - 40, '\0');
  h += ext;
  const int bytes = s.bpp / 8;
  const int w = s.width < 0 ? -s.width : s.width, rows = s.height < 0 ? -s.height : s.height;
  // Rows follow each other without padding, which is right only while a row is a multiple of 4
  // bytes: 32 pixels at 24 bits make 96.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < w; ++x) h += le(pixel(x, y), bytes);
  return h;
}

// Pass the value as unsigned: a plain int literal would match the template better, and that one
// tries to call it.
std::string make_bmp(const BmpSpec& s, std::uint32_t value) {
  return make_bmp(s, [&](int, int) { return value; });
}

std::string sha256_hex(const std::string& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  std::string out;
  for (unsigned char c : d) {
    static const char* k = "0123456789abcdef";
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// White at alpha 128 gets level 9, the same as opaque grey 128, so transparency darkens a pixel as
// if it lay on black.
TEST(AppsBitmap, GreyLevels) {
  struct Case {
    std::uint8_t r, g, b, a, level;
  } cases[] = {
      {255, 255, 255, 255, 15}, {0, 0, 0, 255, 0},       {128, 128, 128, 255, 9},
      {64, 64, 64, 255, 6},     {255, 0, 0, 255, 5},     {0, 255, 0, 255, 12},
      {0, 0, 255, 255, 2},      {255, 255, 255, 128, 9}, {255, 255, 255, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grey_level(c.r, c.g, c.b, c.a), c.level)
        << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
}

TEST(AppsBitmap, AllWhiteIconGivesTheExactPackHashAndPng) {
  auto r = decode_bmp(make_bmp(BmpSpec{}, 0xFFFFFFFFu));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->pack, std::string(512, '\xFF'));
  EXPECT_EQ(icon_pack_hash(r->pack), "8705dcab");
  ASSERT_EQ(r->png.size(), kIconPngBytes);
  EXPECT_EQ(sha256_hex(r->png), "6580b1fc8aacb593da72459340ee7ac648a952a59048ea4e97bdd6111417b6e5");
  // One stored block of 4,128 bytes right after the zlib header.
  const std::size_t idat = 8 + 25;
  // The signature takes 8 bytes and the IHDR chunk 25, so IDAT starts at 33, its type 4 bytes
  // later and its data 8 bytes later.
  EXPECT_EQ(r->png.substr(idat + 4, 4), "IDAT");
  // 78 01 is the zlib header and 01 a final stored block. Then come the length 0x1020 = 4,128 (32
  // rows of one filter byte and 128 pixel bytes) and its complement, both low byte first.
  EXPECT_EQ(r->png.substr(idat + 8, 7), std::string("\x78\x01\x01\x20\x10\xDF\xEF", 7));
}

TEST(AppsBitmap, AllZeroAlphaMeansOpaque) {
  auto clear = decode_bmp(make_bmp(BmpSpec{}, 0x00FFFFFFu));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->pack, std::string(512, '\xFF'));
  // One pixel with alpha turns the opaque rule off for the whole picture, so the other 1,023
  // become black.
  auto one = decode_bmp(make_bmp(BmpSpec{}, [](int x, int y) { return x == 0 && y == 0 ? 0x80FFFFFFu : 0x00FFFFFFu; }));
  ASSERT_TRUE(one);
  // Stored row 0 is the bottom row: only pixel 992 keeps light.
  EXPECT_EQ(static_cast<unsigned char>(one->pack[496]), 0x90);
  EXPECT_EQ(std::count(one->pack.begin(), one->pack.end(), '\0'), 511);
}

TEST(AppsBitmap, RowOrderFollowsTheHeightSign) {
  // Red carries the row and blue the column, so a flipped or mirrored picture cannot pass. The
  // largest value is 31 * 8 = 248, which fits a byte.
  auto pix = [](int x, int row) { return static_cast<std::uint32_t>(0xFF000000u | (row * 8) << 16 | (x * 8)); };
  BmpSpec up;
  BmpSpec down;
  down.height = -32;
  // The bottom-up file stores picture row 31 first, hence 31 - row; both files then describe the
  // same picture.
  auto a = decode_bmp(make_bmp(up, [&](int x, int row) { return pix(x, 31 - row); }));
  auto b = decode_bmp(make_bmp(down, pix));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->png, b->png);
  EXPECT_EQ(a->pack, b->pack);
}

TEST(AppsBitmap, TwentyFourBitWithFieldsNeedsTheMaskHeader) {
  BmpSpec short_header;
  short_header.bpp = 24;
  short_header.compression = 3;
  auto r = decode_bmp(make_bmp(short_header, 0xFFFFFFu));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "BMP 缺少位域掩码");
  BmpSpec s56 = short_header;
  s56.header = 56;
  auto ok = decode_bmp(make_bmp(s56, 0x000000u));
  ASSERT_TRUE(ok);
  // Alpha mask 0 means every alpha is 255: black opaque pixels.
  EXPECT_EQ(ok->png.size(), kIconPngBytes);
  EXPECT_EQ(ok->pack, std::string(512, '\0'));
}

TEST(AppsBitmap, FiveBitMasksScaleToEightBits) {
  BmpSpec s;
  s.header = 56;
  s.compression = 3;
  s.masks[0] = 0x7C00;
  s.masks[1] = 0x03E0;
  s.masks[2] = 0x001F;
  // 0x7FFF sets all five bits of each colour, and 31 of 31 has to become 255 to reach level 15.
  auto r = decode_bmp(make_bmp(s, 0x7FFFu));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pack, std::string(512, '\xFF'));
}

// A file with several faults reports the first check it fails: the 54 zero-filled bytes also have
// width 0 and bit depth 0, yet the header length is named. A height of -32 is accepted elsewhere,
// but a width of -32 is refused.
TEST(AppsBitmap, RefusalsInOrder) {
  BmpSpec base;
  auto with = [](BmpSpec s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "不是 BMP 文件"},
      {"53 bytes", "BM" + std::string(51, '\0'), "不是 BMP 文件"},
      {"not BM", "PNG" + std::string(100, '\0'), "不是 BMP 文件"},
      {"54 bytes passes the first check", "BM" + std::string(52, '\0'), "不支持的 BMP 头长度 0"},
      {"header 12", make_bmp(with(base, [](BmpSpec& s) { s.header = 40; }), 0u).replace(14, 4, le(12, 4)),
       "不支持的 BMP 头长度 12"},
      {"RLE", make_bmp(with(base, [](BmpSpec& s) { s.compression = 1; }), 0u), "不支持的 BMP 压缩方式 1"},
      {"64x64",
       make_bmp(with(base,
                     [](BmpSpec& s) {
                       s.width = 64;
                       s.height = 64;
                     }),
                0u),
       "BMP 尺寸不是 32×32"},
      {"width -32", make_bmp(with(base, [](BmpSpec& s) { s.width = -32; }), 0u), "BMP 尺寸不是 32×32"},
      {"8 bit", make_bmp(with(base, [](BmpSpec& s) { s.bpp = 8; }), 0u), "不支持的 BMP 位深 8"},
      {"short pixels", make_bmp(base, 0u).substr(0, 54 + 4095), "BMP 像素数据不完整"},
  };
  for (const Case& c : cases) {
    auto r = decode_bmp(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(AppsBitmap, PngChunkLayout) {
  std::string out;
  write_png_chunk(out, "IEND", {});
  // The length counts only the data, so it is 0 here, while the CRC also covers the type. The
  // explicit 12 keeps the zero bytes in the string.
  EXPECT_EQ(out, std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  EXPECT_EQ(adler32("Wikipedia"), 0x11E60398u);
}

}  // namespace
}  // namespace bv::apps
