// The icon converter of the panel: renders an icon file (icns, PNG or SVG)
// as a BMP of the asked size, with the command line of the macOS image tool
// it stands in for:
//   brimvale-image-tool -s format bmp --resampleHeightWidth H W <in> --out <out>
// Exit status 0 on success; 2 for a command line it does not take, 3 for an
// input it cannot read, 4 when the output cannot be written; each with one
// line on standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image.hpp"

namespace {

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return code;
}

std::optional<int> side(const std::string& s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 1024) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bv::image_tool;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> format, in, out;
  std::optional<int> h, w;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-s" && i + 2 < args.size() && args[i + 1] == "format") {
      format = args[i + 2];
      i += 2;
    } else if (a == "--resampleHeightWidth" && i + 2 < args.size()) {
      h = side(args[i + 1]);
      w = side(args[i + 2]);
      if (!h || !w) return fail(2, "invalid size");
      i += 2;
    } else if (a == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (!a.empty() && a[0] != '-' && !in) {
      in = a;
    } else {
      return fail(2, "unknown argument: " + a);
    }
  }
  if (format != std::optional<std::string>("bmp") || !in || !out || !h || !w)
    return fail(2, "usage: -s format bmp --resampleHeightWidth H W <in> --out <out>");

  std::ifstream file(*in, std::ios::binary);
  if (!file) return fail(3, "cannot open " + *in);
  // Icon files are small; anything past 64 MiB is not one.
  std::string bytes;
  bytes.resize(64 * 1024 * 1024 + 1);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return fail(3, "cannot read " + *in);
  if (bytes.size() > 64 * 1024 * 1024) return fail(3, "file too large");

  Rgba img;
  std::string error;
  if (!decode_image(bytes, *w, *h, img, error)) return fail(3, error);
  const Rgba scaled = (img.width == *w && img.height == *h) ? img : resample_area(img, *w, *h);
  const std::string bmp = encode_bmp(scaled);
  std::ofstream o(*out, std::ios::binary | std::ios::trunc);
  if (!o) return fail(4, "cannot write " + *out);
  o.write(bmp.data(), static_cast<std::streamsize>(bmp.size()));
  o.close();
  if (!o) return fail(4, "cannot write " + *out);
  return 0;
}
