// Arbitrary bytes through the icns reader of the image converter.
// Properties: nothing crashes or reads out of bounds, and a decoded 32x32
// element has exactly its pixels.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "icns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bv::image_tool::IcnsContents contents;
  std::string error;
  if (bv::image_tool::read_icns(bytes, contents, error)) {
    if (contents.rgb32 && contents.rgb32->pixels.size() != 32 * 32 * 4) std::abort();
    for (std::string_view e : contents.png_elements)
      if (e.data() < bytes.data() || e.data() + e.size() > bytes.data() + bytes.size()) std::abort();
  }
  std::vector<std::uint8_t> planes;
  if (bv::image_tool::unpack_rgb_planes(bytes, 1024, planes) && planes.size() != 3072) std::abort();
  return 0;
}
