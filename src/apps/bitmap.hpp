// Icon bitmaps: the 32x32 BMP that the image tool writes, decoded into the
// 16-level grey icon pack for the glasses and a colour PNG for the panel.
// The PNG is written here (stored deflate blocks), so no image library is
// needed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv::apps {

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kPackBytes = 512;
inline constexpr std::size_t kIconPngBytes = 4196;

struct IconBitmap {
  std::string pack;  // 512 bytes, two 4-bit levels a byte, high nibble first
  std::string png;   // 4,196 bytes
};

// 32x32, 24 or 32 bits a pixel, plain or bit-field compression; every check
// runs before a pixel is read.
Result<IconBitmap> decode_bmp(std::string_view bytes);

// Grey level 0-15 of an RGBA pixel.
std::uint8_t grey_level(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// 32x32 RGBA pixels, rows from the top, as a PNG file.
std::string encode_icon_png(std::string_view rgba);

// Appends one PNG chunk: length, type, data, CRC-32 of type and data.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data);

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::string_view bytes);

}  // namespace bv::apps
