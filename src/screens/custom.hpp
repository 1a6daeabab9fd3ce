// Installed custom-screen packages as the server core uses them: their data
// sources (for the data fan-out) and their display template (for snapshots).
// Loading, validating and importing packages come with the package
// subsystem, which fills the table in AppState.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace bv {

enum class DataSourceKind : std::uint8_t {
  system, todos, codex, clock, agents, weather, stocks, pomodoro, countdown, retro_clock, news, world_time, http
};
std::string_view data_source_kind_word(DataSourceKind k);

struct DataSource {
  std::string name;
  DataSourceKind kind = DataSourceKind::system;
};

struct ScreenPackage {
  std::string id;
  std::vector<DataSource> sources;
  json::Json root;  // the package's root node, null when it has none
  double widthM = 0.0;
  double heightM = 0.0;
};

// Installed packages keyed by id (ascending byte order).
struct CustomPacks {
  std::map<std::string, ScreenPackage> valid;
};

}  // namespace bv
