/*
 * Turns icns, PNG or SVG bytes into straight-alpha RGBA, scales such pictures and writes them as
 * BMP. decode_image recognises the format from the content and hands over to libpng, librsvg or
 * the icns reader; its result need not have the wanted size, so resample_area brings it there
 * before encode_bmp. Failing decoders return false with an error text, and out may already have
 * been changed by then.
 */
#include "image.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace bv::image_tool {

namespace {

// Writes the low n bytes, lowest first, whatever the byte order of the machine: 108 in four bytes
// becomes 6C 00 00 00.
void put_le(std::string& s, std::uint32_t v, int n) {
  for (int k = 0; k < n; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The smallest PNG element at least as large as the output, else the
// largest one.
bool pick_icns_png(const IcnsContents& c, int want, Rgba& out, std::string& error) {
  // Every element is decoded first, as its size is taken from the picture itself. Broken ones are
  // skipped, and only a file with none left is an error.
  std::vector<Rgba> decoded;
  for (std::string_view e : c.png_elements) {
    Rgba img;
    std::string ignored;
    if (decode_png(e, img, ignored)) decoded.push_back(std::move(img));
  }
  if (decoded.empty()) {
    error = "no readable PNG element in the icns file";
    return false;
  }
  auto side = [](const Rgba& r) { return std::min(r.width, r.height); };
  // Points into decoded, which must not grow from here on. With sides 16, 128 and 256, a wanted 32
  // picks 128 and a wanted 512 picks 256.
  const Rgba* best = nullptr;
  for (const Rgba& r : decoded)
    if (side(r) >= want && (!best || side(r) < side(*best))) best = &r;
  if (!best)
    for (const Rgba& r : decoded)
      if (!best || side(r) > side(*best)) best = &r;
  out = *best;
  return true;
}

}  // namespace

bool decode_png(std::string_view bytes, Rgba& out, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    error = std::string("cannot read PNG: ") + image.message;
    return false;
  }
  // Only the header has been read at this point, so a huge stated size is refused before the pixel
  // buffer is allocated.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    error = "PNG size out of range";
    return false;
  }
  // Must be set before PNG_IMAGE_SIZE, which depends on it; libpng then converts other colour
  // types to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    error = std::string("cannot read PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool render_svg(std::string_view bytes, int side, Rgba& out, std::string& error) {
  GError* err = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!handle) {
    error = std::string("cannot read SVG: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return false;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  // librsvg scales the document in proportion to fit this square, so a picture that is not square
  // leaves transparent margins.
  RsvgRectangle viewport{0, 0, static_cast<double>(side), static_cast<double>(side)};
  const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &err);
  // The context and handle are released before the result is tested, so both outcomes share this
  // step; the surface is still needed for its pixels.
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!ok) {
    error = std::string("cannot render SVG: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    cairo_surface_destroy(surface);
    return false;
  }
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  out.width = side;
  out.height = side;
  out.pixels.assign(static_cast<std::size_t>(side) * side * 4, 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::uint32_t v;
      // Cairo stores each pixel as a native 32-bit word with alpha in the top byte, so shifts work
      // on either byte order. Rows are stepped by stride, which may exceed side * 4.
      std::memcpy(&v, data + y * stride + x * 4, 4);
      const std::uint32_t a = v >> 24;
      // Cairo's colours are premultiplied, so this divides alpha out again with rounding: 64 at
      // alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 would divide by zero and yields 0.
      auto un = [a](std::uint32_t c) { return a == 0 ? 0u : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(un((v >> 16) & 0xFF));
      p[1] = static_cast<std::uint8_t>(un((v >> 8) & 0xFF));
      p[2] = static_cast<std::uint8_t>(un(v & 0xFF));
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return true;
}

bool decode_image(std::string_view bytes, int want_w, int want_h, Rgba& out, std::string& error) {
  if (looks_like_icns(bytes)) {
    IcnsContents c;
    if (!read_icns(bytes, c, error)) return false;
    const int want = std::max(want_w, want_h);
    // At exactly 32 the il32 picture needs no scaling and wins over the PNGs. For other sizes it
    // is the fallback when no PNG can be decoded.
    if (c.rgb32 && want == 32) {
      out = *c.rgb32;
      return true;
    }
    if (!c.png_elements.empty() && pick_icns_png(c, want, out, error)) return true;
    if (c.rgb32) {
      out = *c.rgb32;
      return true;
    }
    // Reached only when PNG elements exist but none decodes, so error has already been filled in.
    return false;
  }
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return decode_png(bytes, out, error);
  const std::string_view head = bytes.substr(0, 4096);
  // A compressed SVG shows no "<svg" text, so the gzip marker alone sends it to librsvg, which
  // unpacks it.
  const bool gzip =
      bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B;
  // Rendered at four times the larger side, within 32 to 1024, so the later averaging smooths
  // edges: 16 renders at 64, and 300 at 1024.
  if (gzip || head.find("<svg") != std::string_view::npos)
    return render_svg(bytes, std::clamp(std::max(want_w, want_h) * 4, 32, 1024), out, error);
  error = "unsupported image format";
  return false;
}

// Each output pixel averages the source rectangle it covers, weighting source pixels by overlap.
// The axes scale separately, so proportions can change; width and height must be positive.
Rgba resample_area(const Rgba& src, int width, int height) {
  Rgba out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  for (int oy = 0; oy < height; ++oy) {
    const double y0 = oy * sy, y1 = (oy + 1) * sy;
    for (int ox = 0; ox < width; ++ox) {
      const double x0 = ox * sx, x1 = (ox + 1) * sx;
      double r = 0, g = 0, b = 0, a = 0, area = 0;
      // The cap at src.height keeps a rounding error in y1 from reaching a row past the end.
      for (int y = static_cast<int>(std::floor(y0)); y < std::min<double>(std::ceil(y1), src.height); ++y) {
        // The part of row y inside the box: for 1.5 to 3.0, row 1 counts 0.5 and row 2 counts 1.
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        if (wy <= 0) continue;
        for (int x = static_cast<int>(std::floor(x0)); x < std::min<double>(std::ceil(x1), src.width); ++x) {
          const double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
          if (wx <= 0) continue;
          const double w = wx * wy;
          const std::uint8_t* p = &src.pixels[(static_cast<std::size_t>(y) * src.width + x) * 4];
          // Colours are weighted by alpha so that the hidden colour of transparent pixels does not
          // bleed into edges.
          const double pa = p[3] / 255.0;
          r += p[0] * pa * w;
          g += p[1] * pa * w;
          b += p[2] * pa * w;
          a += pa * w;
          area += w;
        }
      }
      std::uint8_t* q = &out.pixels[(static_cast<std::size_t>(oy) * width + ox) * 4];
      // A fully transparent box has no colour to recover, and dividing by a would fail.
      if (area <= 0 || a <= 0) {
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      auto to8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
      // Colour is divided by summed alpha, alpha by covered area. One opaque red and one clear
      // pixel of equal weight give red 255 and alpha 128, not a darkened red.
      q[0] = to8(r / a);
      q[1] = to8(g / a);
      q[2] = to8(b / a);
      q[3] = to8(a / area * 255.0);
    }
  }
  return out;
}

std::string encode_bmp(const Rgba& img) {
  constexpr std::uint32_t kHeader = 108;
  const std::uint32_t pixels = static_cast<std::uint32_t>(img.width) * img.height * 4;
  std::string s;
  s += "BM";
  // File size, then the offset of the pixels: for 32x32 that is 14 + 108 + 4096 = 4218 and 122.
  put_le(s, 14 + kHeader + pixels, 4);
  put_le(s, 0, 4);
  put_le(s, 14 + kHeader, 4);
  put_le(s, kHeader, 4);
  put_le(s, static_cast<std::uint32_t>(img.width), 4);
  // A positive height means the bottom row comes first, which the loop at the end must match.
  put_le(s, static_cast<std::uint32_t>(img.height), 4);
  put_le(s, 1, 2);
  put_le(s, 32, 2);
  put_le(s, 3, 4);  // bit fields
  put_le(s, pixels, 4);
  put_le(s, 2835, 4);
  put_le(s, 2835, 4);
  put_le(s, 0, 4);
  put_le(s, 0, 4);
  // Masks for red, green, blue and alpha. They describe the word packed in the pixel loop, so both
  // must change together.
  put_le(s, 0x00FF0000, 4);
  put_le(s, 0x0000FF00, 4);
  put_le(s, 0x000000FF, 4);
  put_le(s, 0xFF000000, 4);
  put_le(s, 0x73524742, 4);  // "sRGB"
  s.append(36 + 12, '\0');   // end points and gamma, unused with sRGB
  // Four bytes a pixel keep every row a multiple of four, so the row padding BMP requires is never
  // needed.
  for (int y = img.height - 1; y >= 0; --y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
      put_le(s,
             static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[0]) << 16 |
                 static_cast<std::uint32_t>(p[1]) << 8 | p[2],
             4);
    }
  }
  return s;
}

}  // namespace bv::image_tool
