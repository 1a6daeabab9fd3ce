/*
 * Answers with the agent limits and switches the status-line link on or off; both link handlers
 * share one function, and a successful change is answered with limits read again, not the cached
 * ones.
 */
#include "server/routes/agents_routes.hpp"

#include <exception>

#include "agents/claude_link.hpp"
#include "json/write.hpp"
#include "server/state/agent_limits.hpp"

namespace bv {

Response handle_get_agents(AppState& app, Request&) { return json_response(json::write(cached_agent_limits(app))); }

Response apply_claude_link_change(AppState& app, bool connect) {
  const std::filesystem::path home = app.home_dir;
  const std::filesystem::path data = app.config.data_dir;
  std::optional<Status> changed;
  try {
    changed =
        connect ? agents::connect_claude_statusline(home, data) : agents::disconnect_claude_statusline(home, data);
  } catch (const std::exception& e) {
    return json_error_response(internal_error(Error(e.what())));
  }
  // The catch block returns, so `changed` holds a value here; a change refused without an
  // exception is a 400.
  if (!changed->ok()) return json_error_response({400, changed->error().chain()});
  return json_response(json::write(refresh_agent_limits(app)));
}

Response handle_claude_connect(AppState& app, Request&) { return apply_claude_link_change(app, true); }
Response handle_claude_disconnect(AppState& app, Request&) { return apply_claude_link_change(app, false); }

}  // namespace bv
