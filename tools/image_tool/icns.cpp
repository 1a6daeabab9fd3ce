/*
 * Walks the elements of an icns file, collecting embedded PNGs as views and turning the 32x32 il32
 * element, with its l8mk mask, into RGBA. Each element's stated length is checked before its data
 * is cut out, and run-length data is checked against both the input and the expected output size.
 * The PNG views point into the caller's bytes, which must outlive the result.
 */
#include "icns.hpp"

namespace bv::image_tool {

namespace {

// The caller must ensure that four bytes exist at this position. Going through unsigned char keeps
// bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 | static_cast<unsigned char>(b[at + 3]);
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

bool looks_like_icns(std::string_view b) { return b.size() >= 8 && b.substr(0, 4) == "icns"; }

// Output is planar: all red values, then all green, then all blue. On false, planes may hold a
// partial result.
bool unpack_rgb_planes(std::string_view data, std::size_t pixels, std::vector<std::uint8_t>& planes) {
  const std::size_t want = pixels * 3;
  planes.clear();
  planes.reserve(want);
  // Uncompressed elements hold ARGB words.
  if (data.size() == pixels * 4) {
    // The + 1 below skips the first byte of each word, so alpha is dropped here and transparency
    // comes from the mask alone.
    planes.assign(want, 0);
    for (std::size_t i = 0; i < pixels; ++i)
      for (std::size_t c = 0; c < 3; ++c) planes[c * pixels + i] = static_cast<std::uint8_t>(data[i * 4 + 1 + c]);
    return true;
  }
  std::size_t i = 0;
  while (planes.size() < want) {
    if (i >= data.size()) return false;
    const auto n = static_cast<unsigned char>(data[i++]);
    if (n & 0x80) {
      // A set high bit means a repeated byte: 0x80 gives 3 copies and 0xFF gives 130.
      const std::size_t count = static_cast<std::size_t>(n) - 125;
      if (i >= data.size() || planes.size() + count > want) return false;
      planes.insert(planes.end(), count, static_cast<std::uint8_t>(data[i++]));
    } else {
      // Otherwise n + 1 literal bytes follow, from 1 to 128.
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (i + count > data.size() || planes.size() + count > want) return false;
      planes.insert(planes.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                    data.begin() + static_cast<std::ptrdiff_t>(i + count));
      i += count;
    }
  }
  return true;
}

bool read_icns(std::string_view b, IcnsContents& out, std::string& error) {
  if (!looks_like_icns(b)) {
    error = "not an icns file";
    return false;
  }
  // The smaller of the stated and the real length bounds the walk, so bytes after the stated end
  // are ignored.
  const std::size_t total = std::min<std::size_t>(be32(b, 4), b.size());
  std::optional<std::string_view> il32, l8mk;
  std::size_t at = 8;
  while (at + 8 <= total) {
    const std::string_view type = b.substr(at, 4);
    const std::uint32_t len = be32(b, at + 4);
    // The length includes the element's own 8-byte header. A smaller value would wrap len - 8
    // around, and zero would keep the loop in place.
    if (len < 8 || len > total - at) {
      error = "truncated icns element";
      return false;
    }
    const std::string_view data = b.substr(at + 8, len - 8);
    if (data.starts_with(kPngSignature)) out.png_elements.push_back(data);
    else if (type == "il32") il32 = data;
    else if (type == "l8mk") l8mk = data;
    at += len;
  }
  // Done after the walk because the mask may come before or after the colours. Colours that fail
  // to unpack are skipped, and any PNG elements still count.
  if (il32) {
    std::vector<std::uint8_t> planes;
    if (unpack_rgb_planes(*il32, 1024, planes)) {
      Rgba img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
      for (std::size_t i = 0; i < 1024; ++i) {
        img.pixels[i * 4] = planes[i];
        img.pixels[i * 4 + 1] = planes[1024 + i];
        img.pixels[i * 4 + 2] = planes[2048 + i];
        // A missing or short mask makes every pixel opaque.
        img.pixels[i * 4 + 3] = l8mk && l8mk->size() >= 1024 ? static_cast<std::uint8_t>((*l8mk)[i]) : 255;
      }
      out.rgb32 = std::move(img);
    }
  }
  if (out.png_elements.empty() && !out.rgb32) {
    error = "no readable image in the icns file";
    return false;
  }
  return true;
}

}  // namespace bv::image_tool
