// The external tools and folders the application and icon code reaches, in
// one table, so that tests can put fakes in their place. On Linux the macOS
// helpers (the plist converter, the AppleScript runner, PlistBuddy) do not
// exist: their entries are empty and every caller takes its "not found"
// road. The image converter is our own program, built beside the panel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv::apps {

struct PlatformTools {
  // Binary plist to XML ("-convert xml1 -o - <path>").
  std::optional<std::filesystem::path> plutil;
  // Resolves an application name ("-e <script>").
  std::optional<std::filesystem::path> osascript;
  // Reads one plist key ("-c 'Print :KEY' <path>").
  std::optional<std::filesystem::path> plistbuddy;
  // Renders an icon file as a 32x32 BMP
  // ("-s format bmp --resampleHeightWidth 32 32 <in> --out <out>").
  std::optional<std::filesystem::path> image_tool;
  // Names the default application of a MIME type ("query default <type>").
  std::optional<std::filesystem::path> xdg_mime;
  // The desktop's default terminal emulator, a link to the program it runs.
  std::optional<std::filesystem::path> default_terminal;

  // Bundle folders searched by name, in order (the home folder's
  // Applications is added after these when HOME is set).
  std::vector<std::filesystem::path> bundle_name_folders;
  // Scan roots of bundles: (folder, source); the home folder's Applications
  // comes second when HOME is set.
  std::filesystem::path system_wide_bundles;  // "/Applications", source "user"
  std::filesystem::path system_bundles;       // "/System/Applications", source "system"
  std::filesystem::path finder_bundle;        // added last, source "system"
  std::filesystem::path system_prefix;        // a picked path under it is "system"
  // Where icons of desktop entries are looked for after the themes.
  std::filesystem::path pixmaps_dir;
};

// The table in use (a copy, safe to use from any thread).
PlatformTools platform_tools();
// Replaces the table; returns the previous one. For tests and start-up.
PlatformTools set_platform_tools(PlatformTools tools);
// The table of this machine: no macOS helpers, the image tool next to the
// running program, xdg-mime and x-terminal-emulator looked up on PATH when
// used.
PlatformTools default_platform_tools();

// Replaces the table for a scope.
class ScopedPlatformTools {
 public:
  explicit ScopedPlatformTools(PlatformTools tools) : old_(set_platform_tools(std::move(tools))) {}
  ~ScopedPlatformTools() { set_platform_tools(std::move(old_)); }
  ScopedPlatformTools(const ScopedPlatformTools&) = delete;
  ScopedPlatformTools& operator=(const ScopedPlatformTools&) = delete;

 private:
  PlatformTools old_;
};

}  // namespace bv::apps
