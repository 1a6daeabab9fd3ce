// Arbitrary bytes through the update manifest reader and its checks.
// Properties: nothing crashes, and a manifest that passes its checks names
// only relative panel paths that stay inside the overlay.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.hpp"
#include "update/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = bv::parse_ota_manifest(text);
  if (!m) return 0;
  if (bv::validate_ota_manifest(*m)) return 0;
  for (const auto& f : m->uiFiles) {
    auto rel = bv::validate_ui_relative_path(f.path);
    if (!rel || rel->starts_with("/")) std::abort();
    for (std::size_t start = 0;;) {
      std::size_t slash = rel->find('/', start);
      std::string_view seg = std::string_view(*rel).substr(start, slash - start);
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (bv::validate_path_segment(m->uiVersion, "uiVersion")) std::abort();
  return 0;
}
