/*
 * Keeps the latest reading of the agents' limits and broadcasts it when it differs. The slow read
 * and the broadcast both happen outside the lock, which covers only comparing and storing.
 */
#include "server/state/agent_limits.hpp"

#include <exception>

#include "agents/agent_limits.hpp"
#include "runtime/log.hpp"
#include "server/state/views.hpp"

namespace bv {

json::Json refresh_agent_limits(AppState& app) {
  json::Json value;
  try {
    value = agents::read_agent_limits(app.home_dir, app.config.data_dir, app.clock);
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 操作失败：") + e.what());
    value = agents::failed_agent_limits();
  }
  bool changed = false;
  {
    std::lock_guard lock(app.agent_limits.mu);
    std::optional<json::Json>& stored = app.agent_limits.value;
    // The first reading counts as a change, even a failed one.
    changed = !stored || !json::equal_values(*stored, value);
    stored = value;
  }
  if (changed) broadcast_state_change(app, DataSourceKind::agents, value);
  return value;
}

json::Json cached_agent_limits(AppState& app) {
  {
    std::lock_guard lock(app.agent_limits.mu);
    if (app.agent_limits.value) return *app.agent_limits.value;
  }
  // Called after the lock is released, because the refresh takes the same mutex.
  return refresh_agent_limits(app);
}

}  // namespace bv
