#include "server/routes/layout_routes.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "json/write.hpp"
#include "server/http/router.hpp"
#include "server/routes/screens_routes.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

Status validate_layout_patch(const LayoutConfig& l) {
  if (!within(l.fovYawMaxDeg, 20.0, 170.0)) return Error("水平视野上限需在 20° ~ 170° 之间");
  if (!within(l.fovPitchMaxDeg, 8.0, 60.0)) return Error("俯仰视野上限需在 8° ~ 60° 之间");
  if (!within(l.headGain, 1.0, 2.0)) return Error("头动增益需在 1.0 ~ 2.0 之间");
  if (l.snapDeg != 2 && l.snapDeg != 4 && l.snapDeg != 8) return Error("吸附步长只能是 2°、4° 或 8°");
  if (!within(l.centerClearHalfYawDeg, 0.0, 170.0)) return Error("正中净空水平半角需在 0° ~ 170° 之间");
  if (!within(l.centerClearPitchMinDeg, -60.0, 60.0) || !within(l.centerClearPitchMaxDeg, -60.0, 60.0) ||
      l.centerClearPitchMinDeg > l.centerClearPitchMaxDeg)
    return Error("正中净空俯仰范围无效");
  return ok_status();
}

ApiResult<Unit> apply_layout_update(AppState& app, const LayoutConfig& layout) {
  // The package table's lock is taken on its own, before the store's.
  const std::set<std::string> installed = custom_screen_ids(app);
  Result<std::optional<std::string>> outcome = app.store->mutate_state([&](PersistentState& s) {
    Status fits = validate_screens(s.screens, layout, s.deck.pages.size(), installed);
    if (!fits) return std::optional<std::string>(fits.error().message);
    s.layout = layout;
    return std::optional<std::string>();
  });
  if (!outcome) return internal_error(outcome.error());
  if (*outcome) return ApiError{400, **outcome};
  return Unit{};
}

std::string write_layout_config_json(const LayoutConfig& layout) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  emit_stored(layout, sink);
  return out;
}

Response handle_get_layout(AppState& app, Request&) {
  return json_response(write_layout_config_json(app.store->read([](const PersistentState& s) { return s.layout; })));
}

Response handle_put_layout(AppState& app, Request& request) {
  LayoutConfig layout;
  if (auto refused = read_json_body<StoredRecord<LayoutConfig>>(request, layout, app.clock.now_ms())) return *refused;
  if (Status valid = validate_layout_patch(layout); !valid) return json_error_response({400, valid.error().message});
  std::lock_guard lock(app.live.mu);
  ApiResult<Unit> applied = apply_layout_update(app, layout);
  if (!applied) return json_error_response(applied.error());
  broadcast_dock_snapshot(app, app.live.value);
  return json_response(write_layout_config_json(layout));
}

}  // namespace bv
