// One installed application as the panel lists it: an application bundle or
// an XDG desktop entry, in the same record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace bv::apps {

struct InstalledApp {
  std::string id;  // fnv1a64 of the canonical path, 16 hex digits
  std::string name;
  std::string displayName;
  std::vector<std::string> aliases;
  std::string target;
  std::string matchApp;
  std::string path;
  std::string source;  // "user", "system" (bundles), "local" (other desktop-entry folders)
  bool hasIcon = false;
  bool operator==(const InstalledApp&) const = default;
};

// The record as a JSON object, keys in record order.
json::Json installed_app_json(const InstalledApp& app);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t seed = 0xcbf29ce484222325ULL);
// 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t v);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// The canonical form (links and relative parts resolved), else `p` itself.
std::filesystem::path canonical_or_self(const std::filesystem::path& p);
// The id of the application at `p`: the hash of its canonical path's text.
std::string app_id_for(const std::filesystem::path& p);

// Unicode lower case, character by character.
std::string unicode_lower(std::string_view s);

// "user" first, then display names and names compared in lower case, then
// the path.
bool compare_installed_apps(const InstalledApp& a, const InstalledApp& b);

// Distinct candidates (compared in lower case), first spelling kept.
void add_alias(std::vector<std::string>& aliases, std::vector<std::string>& lowered, const std::string& candidate);

}  // namespace bv::apps
