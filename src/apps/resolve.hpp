// From what a deck slot or a request names to an application and its icon
// file, and the whole installed-application scan. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/installed_app.hpp"
#include "runtime/result.hpp"

namespace bv::apps {

inline constexpr const char* kNoUsableIcon = "应用缺少可用的 .icns 图标";

// The application a name or path stands for: an existing folder or
// ".desktop" file given by path; else "{name}.app" in the bundle folders;
// else a desktop entry by id or name; else the platform's resolver, when it
// has one. None when nothing is found.
std::optional<std::filesystem::path> resolve_app_bundle(std::string_view name);

// The icon file of a bundle or of a ".desktop" entry, or kNoUsableIcon.
Result<std::filesystem::path> locate_app_icns(const std::filesystem::path& app);

// The record of a path chosen in the picker: a ".app" folder or a
// ".desktop" file; none for anything else.
std::optional<InstalledApp> read_picked_app(const std::filesystem::path& path);

// Bundles of the bundle roots and visible desktop entries, sorted.
std::vector<InstalledApp> scan_installed_apps();

}  // namespace bv::apps
