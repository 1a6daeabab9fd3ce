// Small PNG pictures of applications for the panel, rendered from the icon
// file and cached in "app-icons/preview" by bundle, icon length and icon
// modification time. Blocking: callers hold one of the preview permits
// while a rendering runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv::apps {

inline constexpr std::size_t kPreviewPermits = 4;

std::filesystem::path preview_dir(const std::filesystem::path& data_dir);

// FNV-1a over the bundle path text, '|', the mtime (8 bytes LE), '|', the
// length (8 bytes LE); 16 hex digits.
std::string preview_cache_key(std::string_view bundle_path, std::uint64_t mtime_ns, std::uint64_t size);

// A cached file that can be used: at least 4 bytes starting 89 50 4E 47.
bool is_cached_png(std::string_view bytes);

// The PNG for an application name or path; none when the target is blank
// or holds NUL, or no application or icon file is found; an error when the
// icon could not be rendered or the cache not written.
Result<std::optional<std::string>> render_app_preview_icon(const std::filesystem::path& data_dir,
                                                           std::string_view target);

// With more than 300 "*.png" files, removes the oldest until 250 remain.
void prune_preview_cache(const std::filesystem::path& dir);

}  // namespace bv::apps
