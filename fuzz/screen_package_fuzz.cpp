// Arbitrary bytes through the screen package reader and validator.
// Properties: nothing crashes; a valid package never yields messages; a
// refused one yields 1 to 32; a valid package stripped of Authorization and
// written as a package file reads back as the same valid package.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "screens/installed.hpp"
#include "screens/package.hpp"

using namespace bv::screens;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PackageResult r = parse_screen_package(bytes);
  if (auto* messages = std::get_if<std::vector<std::string>>(&r)) {
    if (messages->empty() || messages->size() > kMaxMessages) std::abort();
    return 0;
  }
  const ScreenPackage& pkg = std::get<ScreenPackage>(r);
  bv::json::Json doc = pkg.document;
  strip_authorization_headers(doc);
  PackageResult again = parse_screen_package(pack_file_text(doc));
  // A stored file is pretty and may pass the byte limit; only then may it be refused.
  if (auto* messages = std::get_if<std::vector<std::string>>(&again)) {
    if (pack_file_text(doc).size() <= kMaxPackageBytes) std::abort();
    (void)messages;
    return 0;
  }
  const ScreenPackage& back = std::get<ScreenPackage>(again);
  if (back.id != pkg.id || back.sources.size() != pkg.sources.size()) std::abort();
  for (const auto& s : back.sources)
    for (const auto& [name, value] : s.headers)
      if (name.size() == 13 && (name[0] == 'a' || name[0] == 'A')) {
        (void)value;
        bool auth = true;
        for (std::size_t i = 0; i < 13; ++i) auth &= (name[i] | 0x20) == "authorization"[i];
        if (auth) std::abort();
      }
  (void)list_custom_screens(ScreenPack{back, false}, false, {});
  return 0;
}
