// Arbitrary deltas through the BSDIFF40 reader and patcher. The first two
// bytes give the length of the old file that follows; the rest is the delta.
// Properties: nothing crashes, and a delta that applies yields exactly the
// size its header declares.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/bspatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t old_len = (data[0] | (data[1] << 8)) % (size - 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view old_bytes = rest.substr(0, old_len), patch = rest.substr(old_len);
  auto header = bv::read_bsdiff_header(patch);
  auto out = bv::apply_bsdiff(old_bytes, patch);
  if (out && (!header || out->size() != header->new_size)) std::abort();
  return 0;
}
