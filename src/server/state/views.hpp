// Read-only views computed fresh from copies: widget routes, the data of a
// custom screen's sources, and the custom-data fan-out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "net/http_types.hpp"
#include "screens/custom.hpp"
#include "server/state/app_state.hpp"
#include "widgets/world_time.hpp"

namespace bv {

struct DockSnapshot;

// The data of one source of a custom screen; `snapshot` is the snapshot being
// built (its todos, codex and system blocks are filled). Kinds whose widget
// has no data yet answer null.
json::Json build_live_data_json(const AppState& app, const std::string& package_id, const std::string& source_name,
                                DataSourceKind kind, const DockSnapshot& snapshot);

// GET /api/pomodoro and /api/countdown: the timers advanced to now on a copy.
json::Json pomodoro_snapshot_json(const AppState& app);
json::Json countdown_snapshot_json(const AppState& app);
// The world-time record of the stored settings at the clock's time and the
// machine's current local offset.
json::Json world_time_snapshot_json(const AppState& app);

// Ids of the packages that custom screens of the layout show: sorted, unique.
std::set<std::string> referenced_custom_screen_ids(const StateStore& store);
std::set<std::string> referenced_custom_screen_ids(const std::vector<Screen>& screens);

// {"ok":false,"message":...,"errors":[...]} with `status`.
Response validation_error_response(std::uint16_t status, const std::string& message,
                                   const std::vector<std::string>& errors);

// One `custom.data` event per layout package source of kind `kind`.
void broadcast_state_change(AppState& app, DataSourceKind kind, const json::Json& data);

std::set<std::string> custom_screen_ids(const AppState& app);

// The stored Authorization value for fetching `source`, a copy that may be
// older than the installed package: read together with the package's current
// sources (package table, then secrets), and given only when the copy's
// address still has the current source's origin.
std::optional<std::string> secret_for_source_fetch(const AppState& app, const std::string& package_id,
                                                   const DataSourceDecl& source);
AppIconSet lookup_app_icon(const AppState& app);
std::string app_icon_cache_version(const AppState& app);
// The `icons.app` payload: version, size 32, levels 16, icons by key.
json::Json build_icons_message(const AppState& app);
json::Json retro_clock_json(const RetroClockConfig& config);

}  // namespace bv
