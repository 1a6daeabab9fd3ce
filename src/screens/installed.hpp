// The installed screen packs: the built-in ones and those imported into the
// custom-screens folder, the files that failed with their messages, and the
// list record the panel receives for each.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "runtime/result.hpp"
#include "screens/package.hpp"
#include "screens/secrets.hpp"

namespace bv::screens {

inline constexpr std::string_view kPacksFolder = "custom-screens";
inline constexpr std::string_view kPackExtension = ".bvscreen";

struct ScreenPack {
  ScreenPackage package;
  bool builtin = false;
};

struct CustomPacks {
  std::map<std::string, ScreenPack> valid;                  // by package id
  std::map<std::string, std::vector<std::string>> invalid;  // by file stem
  std::filesystem::path folder;
};

// Creates the folder, loads the built-in packs (any that fails validation
// fails start-up with "内置屏幕包 {} 无效：{}") and then the package files;
// a file that cannot be used is listed under its stem, never fatal.
Result<CustomPacks> load_screen_packs(const std::filesystem::path& data_dir);

// The file of an imported package: "{id}.bvscreen" in the folder.
std::filesystem::path pack_file_path(const std::filesystem::path& folder, std::string_view id);

// Pretty, two-space indent, one final line feed.
std::string pack_file_text(const json::Json& document);

// Removes every Authorization header (any case); a headers object left empty
// goes too. True when a header was removed.
bool strip_authorization_headers(json::Json& document);

// Distinct hosts of the http sources, in declaration order, byte-exact.
std::vector<std::string> package_hosts(const std::vector<DataSourceDecl>& sources);

// The list record of a valid package; `secrets` lists only names, never values.
json::Json list_custom_screens(const ScreenPack& pack, bool hidden, const SecretsTable& secrets);
json::Json invalid_pack_record(const std::string& stem, const std::vector<std::string>& messages);

// Removes the secrets of ids that name no package: neither loaded (valid or
// listed as invalid) nor with a file in the folder. A delete cut short
// between the file's removal and the secrets save leaves such entries. True
// when anything was removed.
bool drop_secrets_without_package(SecretsTable& table, const CustomPacks& packs);

// Names of the package's http sources, in declaration order.
std::vector<std::string> http_source_names(const ScreenPackage& package);

}  // namespace bv::screens
