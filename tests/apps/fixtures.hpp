// Application bundles, desktop entries, icon files and tool doubles made in
// a temporary folder for the application and icon tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/bitmap.hpp"
#include "apps/platform_tools.hpp"
#include "support/temp_dir.hpp"

namespace bv::test {

namespace fs = std::filesystem;

inline void write_at(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_at(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An icns file of the given (type, data) elements.
inline std::string make_icns(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string body;
  for (const auto& [type, data] : elements) body += type + be32(static_cast<std::uint32_t>(data.size() + 8)) + data;
  return "icns" + be32(static_cast<std::uint32_t>(body.size() + 8)) + body;
}

// 32x32 RGBA of one colour as a PNG (our own writer; libpng reads it).
inline std::string solid_png(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  std::string rgba;
  for (int i = 0; i < 1024; ++i)
    rgba += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
  return apps::encode_icon_png(rgba);
}

inline std::string white_icns() { return make_icns({{"ic11", solid_png(255, 255, 255, 255)}}); }

inline std::string xml_plist(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : strings) s += "  <key>" + k + "</key>\n  <string>" + v + "</string>\n";
  return s + "</dict>\n</plist>\n";
}

// A bundle with an XML Info.plist (none when `strings` is empty and no icon
// name is given) and, when `icon` is set, Contents/Resources/AppIcon.icns.
inline fs::path make_bundle(const fs::path& dir, const std::string& file_name,
                            const std::vector<std::pair<std::string, std::string>>& strings = {},
                            const std::string& icon = {}) {
  const fs::path b = dir / file_name;
  fs::create_directories(b / "Contents");
  if (!strings.empty()) write_at(b / "Contents" / "Info.plist", xml_plist(strings));
  if (!icon.empty()) write_at(b / "Contents" / "Resources" / "AppIcon.icns", icon);
  return b;
}

// The platform table with every folder inside `root` (so nothing of the
// machine is read) and the built image tool.
inline apps::PlatformTools test_tools(const fs::path& root) {
  apps::PlatformTools t = apps::default_platform_tools();
  t.bundle_name_folders = {root / "Applications"};
  t.system_wide_bundles = root / "Applications";
  t.system_bundles = root / "System" / "Applications";
  t.finder_bundle = root / "System" / "Library" / "CoreServices" / "Finder.app";
  t.system_prefix = root / "System";
  t.pixmaps_dir = root / "pixmaps";
  return t;
}

}  // namespace bv::test
