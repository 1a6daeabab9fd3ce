// Fetching the manifest and turning it, with an inventory of what is
// installed, into an update plan. Nothing here writes to disk or to the
// shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "update/manifest.hpp"
#include "update/status.hpp"

namespace bv {

struct UpdatePlan {
  OtaManifest manifest;
  std::vector<UiFileEntry> changed_files;    // manifest order, copied unchanged
  std::vector<UiFileEntry> unchanged_files;  // manifest order
  std::filesystem::path program_path;        // the program file that was hashed
  std::optional<PatchEntry> selected_patch;  // binary_delta only
  std::optional<PlatformEntry> platform;     // this build's entry, if any
  std::optional<std::string> fallback_url;   // binary_delta and full_fallback only
  std::uint64_t download_bytes = 0;
  std::uint64_t full_bytes = 0;
  std::uint64_t saved_bytes = 0;
  std::uint64_t changed_count = 0;
  std::uint64_t total_count = 0;
  bool restart_required = false;
  bool reload_required = false;
  UpdateMode mode = UpdateMode::none;
};

// Relative path ("/"-joined) to (size, sha256_hex).
using PanelInventory = std::map<std::string, std::pair<std::uint64_t, std::string>>;

// One GET within `limit` bytes. Errors: "不允许的请求地址：{url}",
// "请求 {url} 失败" (cause: the client's error), "HTTP {status}",
// "响应超过限制（{limit in MB} MB）", "读取响应体失败" (cause).
Result<std::string> ota_http_get(const HttpClient& client, const std::string& url, std::uint64_t limit);

// http(s) to "[::1]", "127.0.0.1" or "localhost" (any case).
bool is_loopback_url(std::string_view url);

// Every regular file below `root`, symbolic links not followed, ".DS_Store"
// and "._*" skipped.
Result<PanelInventory> scan_panel_files(const std::filesystem::path& root);

// A delta from exactly this program (by digest), else one from this version
// with no digest given.
std::optional<PatchEntry> select_patch(const std::optional<PlatformEntry>& platform, std::string_view program_digest,
                                       std::string_view current_version);

// What is installed, as the plan needs it.
struct InstalledInventory {
  std::string current_version;
  std::filesystem::path program_path;
  std::string program_digest;
  PanelInventory panel;
};

UpdatePlan plan_update(OtaManifest manifest, const InstalledInventory& installed);

// Reads the program file and the panel files below `panel_root` (a missing
// root, or one that is not a directory, has no files).
Result<InstalledInventory> take_inventory(std::string current_version, std::filesystem::path program_path,
                                          const std::filesystem::path& panel_root);

// The fetch's inputs, copied from the update state by the caller.
struct ManifestFetch {
  std::string url;
  const HttpClient* client = nullptr;
  bool network_updates_enabled = true;
  // Read only after the manifest has passed its checks.
  std::function<std::string()> current_version;
  std::function<Result<std::filesystem::path>()> program_path;
  std::function<std::filesystem::path()> panel_root;
};

// Fetches, reads and checks the manifest, takes the inventory and plans.
// Blocking: run it on the blocking pool.
Result<UpdatePlan> fetch_ota_manifest(const ManifestFetch& fetch);

}  // namespace bv
