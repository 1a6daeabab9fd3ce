// The update settings: automatic checks, the ignored version and the time of
// the last check, kept in "ota/config.json" of the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "runtime/result.hpp"

namespace bv {

struct OtaConfig {
  bool autoCheck = true;
  std::optional<std::string> ignoredVersion;
  std::optional<std::int64_t> lastCheckedAt;
  bool operator==(const OtaConfig&) const = default;
};

std::filesystem::path ota_config_path(const std::filesystem::path& data_dir);

// The saved settings; a missing, unreadable or invalid file gives the
// defaults, silently.
OtaConfig load_update_settings(const std::filesystem::path& data_dir);

// Pretty JSON with a trailing line feed, written atomically. Callers hold the
// settings lock.
Status write_ota_config(const std::filesystem::path& data_dir, const OtaConfig& config);

// What a settings request asks to change: each key absent means unchanged.
struct OtaSettingsChange {
  std::optional<bool> autoCheck;
  // Present: the new ignored version, none to clear it.
  std::optional<std::optional<std::string>> ignoredVersion;
};

// Checks the whole body before anything changes. Errors (answered with 400):
// "请求体必须是 JSON 对象", "autoCheck 必须是布尔值",
// "ignoredVersion 必须是字符串或 null".
Result<OtaSettingsChange> read_ota_settings_change(const json::Json& body);

void apply_ota_settings_change(OtaConfig& config, const OtaSettingsChange& change);

}  // namespace bv
