/*
 * Serves the stored layout and replaces it whole. Both handlers reply through
 * write_layout_config_json, GET with a copy taken from the store, PUT with the layout it read from
 * the body.
 */
#include "server/routes/layout_routes.hpp"

#include "server/commands/layout_commands.hpp"

#include "json/write.hpp"
#include "server/http/route.hpp"

namespace bv {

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
  // The reply below echoes the local layout, so it may only be sent once this has succeeded.
  ApiResult<Unit> applied = update_layout(app, layout);
  if (!applied) return json_error_response(applied.error());
  return json_response(write_layout_config_json(layout));
}

}  // namespace bv
