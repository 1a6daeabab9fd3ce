// Authorization values of http data sources, kept apart from the packages in
// secrets.json. Nothing here ever puts a value into a message.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "runtime/result.hpp"
#include "screens/package.hpp"

namespace bv::screens {

// Package id -> source name -> Authorization value, both levels ascending.
using SecretsTable = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr std::string_view kSecretsFile = "secrets.json";
inline constexpr std::size_t kMaxSecretBytes = 1024;

// secrets.json of the data directory; a missing file is an empty table. A
// text that is not an object of objects of texts gives "无法读取 {path}" with
// the reader's error as its cause. Read at start: a file that group or others
// may read is first made 0600, whatever it holds.
Result<SecretsTable> load_custom_secrets(const std::filesystem::path& data_dir);

// Pretty, keys ascending, one final line feed; "{}\n" when empty.
std::string secrets_file_text(const SecretsTable& table);

// Atomic write, then mode 0600.
Status save_secrets(const std::filesystem::path& path, const SecretsTable& table);

// Names holding a value for `package_id`, ascending.
std::vector<std::string> secret_names(const SecretsTable& table, std::string_view package_id);

// The stored value for one source, if any.
std::optional<std::string> find_secret(const SecretsTable& table, std::string_view package_id, std::string_view source);

// The stored value to send when fetching `url` for the package's source
// `source`, given the package's current sources (none: no such package): only
// while that source is still http and `url` has its origin (scheme, host and
// port), so a fetch built for an older address never carries a value entered
// for the new one. Read `current` and `table` under their locks together.
std::optional<std::string> secret_for_fetch(const SecretsTable& table, std::string_view package_id,
                                            const std::vector<DataSourceDecl>* current, std::string_view source,
                                            std::string_view url);

// Checks a change body (source name -> text or null) against the package's
// http source names, in body order; the first refusal's text, or nothing.
std::optional<std::string> check_secrets_change(const json::Json& body, const std::vector<std::string>& http_sources);

// Applies a checked body: texts trimmed, an empty result or null removes;
// an emptied package entry goes.
void apply_secrets_change(SecretsTable& table, const std::string& package_id, const json::Json& body);

// When `next` replaces the package `previous` (none: not known), keeps only
// the values of http sources that still contact the same origin (scheme,
// host and port); a value entered for one host never goes to another. True
// when anything was removed.
bool drop_secrets_of_moved_sources(SecretsTable& table, const std::string& package_id,
                                   const std::vector<DataSourceDecl>* previous,
                                   const std::vector<DataSourceDecl>& next);

}  // namespace bv::screens
