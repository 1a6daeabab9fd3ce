#include "server/commands/layout_commands.hpp"

#include <set>

#include "server/commands/command.hpp"
#include "server/commands/screen_rules.hpp"
#include "server/state/views.hpp"
#include "storage/layout_limits.hpp"

namespace bv {

Status validate_layout_patch(const LayoutConfig& l) {
  if (!kFovYawMaxDegLimit.holds(l.fovYawMaxDeg)) return Error("水平视野上限需在 20° ~ 170° 之间");
  if (!kFovPitchMaxDegLimit.holds(l.fovPitchMaxDeg)) return Error("俯仰视野上限需在 8° ~ 60° 之间");
  if (!kHeadGainLimit.holds(l.headGain)) return Error("头动增益需在 1.0 ~ 2.0 之间");
  if (l.snapDeg != 2 && l.snapDeg != 4 && l.snapDeg != 8) return Error("吸附步长只能是 2°、4° 或 8°");
  if (!kCenterClearHalfYawDegLimit.holds(l.centerClearHalfYawDeg)) return Error("正中净空水平半角需在 0° ~ 170° 之间");
  if (!kCenterClearPitchDegLimit.holds(l.centerClearPitchMinDeg) ||
      !kCenterClearPitchDegLimit.holds(l.centerClearPitchMaxDeg) || l.centerClearPitchMinDeg > l.centerClearPitchMaxDeg)
    return Error("正中净空俯仰范围无效");
  return ok_status();
}

namespace {

// The candidate is made from the stored layout under the locks, so changes
// made at the same time are never lost.
template <class F>
ApiResult<Unit> update_layout_with(AppState& app, F&& candidate_of) {
  // The package table's lock is taken on its own, before the live and store locks.
  const std::set<std::string> installed = custom_screen_ids(app);
  return change_state_and_publish(app, [&](PersistentState& s) -> SavedAnyway<Unit> {
    const LayoutConfig layout = candidate_of(s.layout);
    if (Status valid = validate_layout_patch(layout); !valid) return {ApiError{400, valid.error().message}, false};
    // Saved even when the screens do not fit, as the stored state stands.
    Status fits = validate_screens(s.screens, layout, s.deck.pages.size(), installed);
    if (!fits) return {ApiError{400, fits.error().message}};
    s.layout = layout;
    return {Unit{}};
  });
}

}  // namespace

ApiResult<Unit> update_layout(AppState& app, const LayoutConfig& layout) {
  return update_layout_with(app, [&](const LayoutConfig&) { return layout; });
}

ApiResult<Unit> update_layout(AppState& app, const LayoutPatch& patch) {
  return update_layout_with(app, [&](const LayoutConfig& stored) { return apply_layout_patch(stored, patch); });
}

}  // namespace bv
