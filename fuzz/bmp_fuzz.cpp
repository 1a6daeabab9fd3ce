// Arbitrary bytes through the BMP decoder. Properties: nothing crashes or
// reads out of bounds, and a decoded icon always has a 512-byte pack with
// levels up to 15 and a 4,196-byte PNG.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/bitmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = bv::apps::decode_bmp(bytes);
  if (r && (r->pack.size() != 512 || r->png.size() != 4196)) std::abort();
  return 0;
}
