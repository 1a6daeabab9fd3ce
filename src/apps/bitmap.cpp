#include "apps/bitmap.hpp"

#include <bit>
#include <cmath>
#include <string>

namespace bv::apps {

namespace {

std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
  return v;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 255;
  const int s = std::countr_zero(mask);
  const std::uint64_t m = mask >> s;
  const std::uint64_t c = ((value & mask) >> s);
  return static_cast<std::uint8_t>((c * 255 + m / 2) / m);
}

const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> t = [] {
    std::array<std::uint32_t, 256> a{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      a[n] = c;
    }
    return a;
  }();
  return t;
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = crc_table();
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void write_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body;
  body.reserve(type.size() + data.size());
  body.append(type);
  body.append(data);
  out += body;
  put_be32(out, crc32(body));
}

std::string encode_icon_png(std::string_view rgba) {
  std::string raw;
  raw.reserve(kIconSize * (1 + kIconSize * 4));
  for (int y = 0; y < kIconSize; ++y) {
    raw += '\0';
    raw.append(rgba.substr(static_cast<std::size_t>(y) * kIconSize * 4, kIconSize * 4));
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>((n >> 8) & 0xFF);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  put_be32(z, adler32(raw));

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, kIconSize);
  put_be32(ihdr, kIconSize);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  write_png_chunk(png, "IHDR", ihdr);
  write_png_chunk(png, "IDAT", z);
  write_png_chunk(png, "IEND", {});
  return png;
}

std::uint8_t grey_level(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  float l = (0.2126f * r + 0.7152f * g + 0.0722f * b) / 255.0f * (a / 255.0f);
  l = std::fmin(std::fmax(l, 0.0f), 1.0f);
  float v = std::round(std::pow(l, 0.72f) * 15.0f);
  v = std::fmin(std::fmax(v, 0.0f), 255.0f);
  return static_cast<std::uint8_t>(v);
}

Result<IconBitmap> decode_bmp(std::string_view b) {
  if (b.size() <= 53 || b.substr(0, 2) != "BM") return Error("不是 BMP 文件");
  const std::uint32_t data_offset = le(b, 10, 4);
  const std::uint32_t header = le(b, 14, 4);
  if (header < 40) return Error("不支持的 BMP 头长度 " + std::to_string(header));
  const std::uint32_t compression = le(b, 30, 4);
  if (compression != 0 && compression != 3 && compression != 6)
    return Error("不支持的 BMP 压缩方式 " + std::to_string(compression));
  const auto width = static_cast<std::int32_t>(le(b, 18, 4));
  const auto height = static_cast<std::int32_t>(le(b, 22, 4));
  if (width != kIconSize || (height != kIconSize && height != -kIconSize))
    return Error("BMP 尺寸不是 " + std::to_string(kIconSize) + "×" + std::to_string(kIconSize));
  const std::uint32_t bpp = le(b, 28, 2);
  if (bpp != 24 && bpp != 32) return Error("不支持的 BMP 位深 " + std::to_string(bpp));
  const std::size_t px = bpp / 8;
  if (static_cast<std::uint64_t>(data_offset) + px * 1024 > b.size()) return Error("BMP 像素数据不完整");
  std::uint32_t rm = 0x00FF0000, gm = 0x0000FF00, bm = 0x000000FF, am = bpp == 32 ? 0xFF000000u : 0;
  if (compression == 3 || compression == 6) {
    if (header < 56) return Error("BMP 缺少位域掩码");
    // The masks lie in the header, which may be longer than the file.
    if (b.size() < 66) return Error("BMP 缺少位域掩码");
    rm = le(b, 54, 4);
    gm = le(b, 58, 4);
    bm = le(b, 62, 4);
    am = header >= 70 ? (b.size() >= 70 ? le(b, 66, 4) : 0) : 0;
  }

  std::string rgba(1024 * 4, '\0');
  const std::size_t row_len = px * kIconSize;
  bool any_alpha = false;
  for (int y = 0; y < kIconSize; ++y) {
    const std::size_t stored = height < 0 ? static_cast<std::size_t>(y) : static_cast<std::size_t>(31 - y);
    for (int x = 0; x < kIconSize; ++x) {
      const std::uint32_t v = le(b, data_offset + stored * row_len + static_cast<std::size_t>(x) * px, px);
      const std::size_t o = (static_cast<std::size_t>(y) * kIconSize + static_cast<std::size_t>(x)) * 4;
      rgba[o] = static_cast<char>(channel(v, rm));
      rgba[o + 1] = static_cast<char>(channel(v, gm));
      rgba[o + 2] = static_cast<char>(channel(v, bm));
      rgba[o + 3] = static_cast<char>(channel(v, am));
      if (rgba[o + 3] != 0) any_alpha = true;
    }
  }
  if (bpp == 32 && !any_alpha)
    for (std::size_t i = 0; i < 1024; ++i) rgba[i * 4 + 3] = static_cast<char>(255);

  IconBitmap out;
  out.pack.assign(kPackBytes, '\0');
  for (std::size_t i = 0; i < 1024; ++i) {
    auto u = [&](std::size_t k) { return static_cast<std::uint8_t>(rgba[i * 4 + k]); };
    const std::uint8_t v = std::min<std::uint8_t>(grey_level(u(0), u(1), u(2), u(3)), 15);
    out.pack[i / 2] = static_cast<char>(static_cast<std::uint8_t>(out.pack[i / 2]) | (i % 2 == 0 ? v << 4 : v));
  }
  out.png = encode_icon_png(rgba);
  return out;
}

}  // namespace bv::apps
