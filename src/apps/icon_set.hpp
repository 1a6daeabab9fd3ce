// The application icon set of the deck: for every slot that opens an
// application, its icon pack and PNG, kept in a cache folder of the data
// directory so that the image tool runs only when a slot's application or
// its icon file changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv::apps {

struct AppIconEntry {
  std::string hash;  // 8 hex digits; names the cache files
  std::string data;  // the pack in base64
  std::string png;
  bool operator==(const AppIconEntry&) const = default;
};

struct AppIconSet {
  std::string version;                        // empty for an empty set, else 12 hex digits
  std::map<std::string, AppIconEntry> icons;  // by slot id
  bool operator==(const AppIconSet&) const = default;
};

// One entry of "index.json".
struct IconRecord {
  std::string slot_id;
  std::string target;
  std::string app_path;
  std::string icns_path;
  std::uint64_t icns_mtime = 0;  // ns since the Unix epoch
  std::uint64_t icns_size = 0;
  std::string hash;
  bool operator==(const IconRecord&) const = default;
};

// "app-icons" in the data directory.
std::filesystem::path icon_cache_dir(const std::filesystem::path& data_dir);

// FNV-1a over the pack's length (4 bytes LE) and the pack, folded to 32 bits.
std::string icon_pack_hash(std::string_view pack);
// FNV-1a over "slot:hash;" of every entry in slot order, low 48 bits.
std::string icon_set_version(const std::map<std::string, AppIconEntry>& icons);

std::string base64_encode(std::string_view bytes);

// The index text (pretty JSON array and a line feed) and its reader; the
// reader refuses the whole text when any record is not whole.
std::string write_icon_index(const std::vector<IconRecord>& records);
std::optional<std::vector<IconRecord>> read_icon_index(std::string_view text);

// Modification time in ns since the epoch and length of a file.
struct FileStamp {
  std::uint64_t mtime_ns = 0;
  std::uint64_t size = 0;
};
// Errors: "无法读取 .icns 元数据" over the cause, or "无法读取 .icns 时间戳".
Result<FileStamp> icon_file_stamp(const std::filesystem::path& icon);

// Builds the set for the application slots of `pages` (icon source "app",
// action "open_app"), from the cache and, when `allow_extraction`, by
// running the image tool for stale or missing icons. Rewrites the index
// (atomically) and removes unused pack and PNG files. Never fails: problems
// are logged to standard error. Blocking; two calls must not overlap. Once
// `stop` is requested no further extraction starts and a running tool is
// ended, so a build at shutdown finishes quickly from the cache.
AppIconSet build_app_icon_set(const std::filesystem::path& data_dir, const std::vector<DeckPage>& pages,
                              bool allow_extraction, std::stop_token stop = {});

// Whether a freshly built set replaces the stored one: a different version
// or a different number of icons. An unchanged set keeps the stored PNGs.
bool icon_set_changed(const AppIconSet& stored, const AppIconSet& fresh);

// The payload of GET /api/icons/app and of "icons.app".
json::Json icons_app_payload(const AppIconSet& set);

}  // namespace bv::apps
