// Decoding the image kinds the converter reads, the area-average resampler
// and the BMP writer.
#pragma once

#include <string>
#include <string_view>

#include "icns.hpp"

namespace bv::image_tool {

// Larger pictures are refused: an icon never needs them, and a forged size
// must not make us allocate gigabytes.
inline constexpr int kMaxSide = 4096;

bool decode_png(std::string_view bytes, Rgba& out, std::string& error);
// Rendered at side x side.
bool render_svg(std::string_view bytes, int side, Rgba& out, std::string& error);
// Any of icns, PNG and SVG (told apart by content).
bool decode_image(std::string_view bytes, int want_w, int want_h, Rgba& out, std::string& error);

// Area average on premultiplied alpha.
Rgba resample_area(const Rgba& src, int width, int height);

// 32 bits a pixel, bit fields with alpha (108-byte header), bottom row first.
std::string encode_bmp(const Rgba& img);

}  // namespace bv::image_tool
