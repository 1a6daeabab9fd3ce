// Application bundles (".app" folders): reading one into an InstalledApp,
// walking the bundle folders, and finding a bundle's icon file. Everything
// here blocks on the file system: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/installed_app.hpp"

namespace bv::apps {

// The last component's extension equals "app" ignoring ASCII case.
bool has_app_extension(const std::filesystem::path& p);
// ... and the path is a folder when links are followed.
bool is_app_bundle(const std::filesystem::path& p);

// None when `path` is no ".app" folder or no name can be found.
std::optional<InstalledApp> read_app_bundle(const std::filesystem::path& path, const std::string& source);

// The Simplified Chinese CFBundleDisplayName and CFBundleName of a bundle's
// Resources folder (string tables first, then InfoPlist.loctable).
std::pair<std::optional<std::string>, std::optional<std::string>> read_localized_names(
    const std::filesystem::path& resources);

// Walks one folder for bundles (never into one), in path order, up to
// `limit` levels; `seen` holds canonical bundle paths already read.
void scan_app_directory(const std::filesystem::path& folder, const std::string& source, unsigned depth, unsigned limit,
                        std::set<std::filesystem::path>& seen, std::vector<InstalledApp>& results);

// The bundle roots and the Finder bundle, unsorted, in scan order.
void scan_app_bundles(std::set<std::filesystem::path>& seen, std::vector<InstalledApp>& results);

// CFBundleIconFile of Contents/Info.plist, cleaned.
std::optional<std::string> read_bundle_icon_name(const std::filesystem::path& bundle);
// `name` (or name + ".icns" when it has no extension) as a regular file in
// the resources folder.
std::optional<std::filesystem::path> named_icon_candidate(const std::filesystem::path& resources,
                                                          const std::string& name);
// The first "*.icns" (any ASCII case) regular file in byte order of the names.
std::optional<std::filesystem::path> first_icns_in_resources(const std::filesystem::path& resources);
// Whether the bundle has a usable icon file.
bool find_app_icns(const std::filesystem::path& bundle);

}  // namespace bv::apps
