#include "server/commands/screen_commands.hpp"

#include <set>
#include <string>

#include "server/commands/command.hpp"
#include "server/commands/screen_rules.hpp"
#include "server/state/views.hpp"
#include "widgets/world_time.hpp"

namespace bv {

ApiResult<Unit> replace_screens(AppState& app, const std::vector<Screen>& screens) {
  // The package table's lock is taken on its own, before the live and store locks.
  const std::set<std::string> installed = custom_screen_ids(app);
  ApiResult<Unit> replaced = change_state_and_publish(app, [&](PersistentState& s) -> SavedAnyway<Unit> {
    Status valid = validate_screens(screens, s.layout, s.deck.pages.size(), installed);
    if (!valid) return {ApiError{400, valid.error().message}};
    s.screens = screens;
    return {Unit{}};
  });
  if (replaced) app.screens_changed.notify();
  return replaced;
}

ApiResult<Unit> update_world_time_settings(AppState& app, const WorldTimeConfig& config) {
  if (Status ok = validate_world_time_config(config); !ok) return ApiError{400, ok.error().message};
  return change_state_and_publish(app, [&](PersistentState& s) { s.worldTime = config; });
}

}  // namespace bv
