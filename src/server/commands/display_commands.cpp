#include "server/commands/display_commands.hpp"

#include "server/commands/command.hpp"
#include "widgets/timer_actions.hpp"

namespace bv {

namespace {

template <class F>
ApiResult<OverheadConfig> change_overhead(AppState& app, F&& change) {
  return change_state_and_publish(app, [&](PersistentState& s) {
    change(s.overhead);
    return s.overhead;
  });
}

}  // namespace

ApiResult<OverheadConfig> update_overhead_config(AppState& app, OverheadConfig config) {
  if (Status valid = validate_overhead_config(config); !valid) return ApiError{400, valid.error().message};
  return change_overhead(app, [&](OverheadConfig& stored) { stored = std::move(config); });
}

ApiResult<OverheadConfig> trigger_ufo_beam(AppState& app) {
  return change_overhead(app, [&](OverheadConfig& o) {
    o.enabled = true;
    o.ufo = true;
    o.beamTriggerAt = app.clock.now_ms();
  });
}

}  // namespace bv
