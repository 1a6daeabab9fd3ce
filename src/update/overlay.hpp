// The panel-file overlay: newer panel files installed under "ota/ui" of the
// data directory, described by "ota/ui/active.json", checked again at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "update/manifest.hpp"

namespace bv {

struct ActiveUiOverlay {
  std::string uiVersion;
  std::vector<UiFileEntry> files;
  bool operator==(const ActiveUiOverlay&) const = default;
};

// One downloaded panel file, checked before it is installed.
struct UiDownload {
  std::string path;
  std::string sha256;
  std::optional<std::string> asset;
  std::uint64_t size = 0;
  std::string bytes;
};

std::filesystem::path overlay_root(const std::filesystem::path& data_dir);

// "<root>/.backup-<uuid>" with a fresh UUID.
std::filesystem::path overlay_backup_path(const std::filesystem::path& root);

// Pretty JSON, no trailing line feed; `asset` only when present.
std::string serialize_active_ui_overlay(const ActiveUiOverlay& overlay);
Result<ActiveUiOverlay> parse_active_ui_overlay(std::string_view text);

// Assembles the new set in a staging directory (unchanged files copied from
// `current_root` and checked again, downloads written), swaps it in place of
// "ota/ui/<uiVersion>" through a backup, and records it in active.json.
// Every failure path removes what it made and restores the previous set.
// Returns the new set's directory. Blocking.
Result<std::filesystem::path> install_ui_overlay(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& current_root,
                                                 const std::string& ui_version,
                                                 const std::vector<UiFileEntry>& all_files,
                                                 const std::vector<UiFileEntry>& unchanged,
                                                 const std::vector<UiDownload>& downloads);

// The start-up check: the overlay directory to serve, or nothing for the
// built-in files. Findings are written to `log` (standard error in the
// program); a stale overlay is removed.
std::optional<std::filesystem::path> check_active_overlay(const std::filesystem::path& data_dir,
                                                          std::string_view current_version, std::ostream& log);

// The panel root at start: the checked overlay, else `panel_dir`.
std::filesystem::path select_panel_root(const std::filesystem::path& data_dir, const std::filesystem::path& panel_dir,
                                        std::string_view current_version, std::ostream& log);

}  // namespace bv
