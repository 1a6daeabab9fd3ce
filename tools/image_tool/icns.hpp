// Reading Apple icon files (icns): the PNG elements as they are, and the
// 32x32 RGB element ("il32", run-length coded) with its 8-bit mask ("l8mk").
// Bounds are checked on every element; nothing is read past the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::image_tool {

// Straight-alpha RGBA, rows from the top.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct IcnsContents {
  std::vector<std::string_view> png_elements;  // views into the input
  std::optional<Rgba> rgb32;                   // il32 with l8mk (or opaque)
};

bool looks_like_icns(std::string_view bytes);

// The readable elements, or an error text for a broken file.
bool read_icns(std::string_view bytes, IcnsContents& out, std::string& error);

// The three 1,024-byte planes of an il32 element; false when the data runs
// short or a run overflows.
bool unpack_rgb_planes(std::string_view data, std::size_t pixels, std::vector<std::uint8_t>& planes);

}  // namespace bv::image_tool
