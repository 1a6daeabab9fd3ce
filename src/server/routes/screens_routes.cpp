/*
 * Serves the screen list and replaces it as a whole. PUT reads every screen through the stored
 * record format, fills in missing status widgets and hands the list to replace_screens. Both
 * handlers answer through reply_screen_list, so their JSON has the same form.
 */
#include "server/routes/screens_routes.hpp"

#include "server/commands/screen_commands.hpp"
#include "storage/layout_limits.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "json/write.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

using ScreenListBody = json::ListC<StoredRecord<Screen>>;

}  // namespace

std::string write_screen_json(const std::vector<Screen>& screens) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  sink.begin_array();
  for (const Screen& s : screens) emit_stored(s, sink);
  sink.end_array();
  return out;
}

Response reply_screen_list(const std::vector<Screen>& screens) { return json_response(write_screen_json(screens)); }

Response handle_get_screens(AppState& app, Request&) {
  return reply_screen_list(app.store->read([](const PersistentState& s) { return s.screens; }));
}

Response handle_put_screens(AppState& app, Request& request) {
  std::vector<Screen> screens;
  if (auto refused = read_json_body<ScreenListBody>(request, screens, app.clock.now_ms())) return *refused;
  // Runs before the list is stored, so the defaults end up in the store as well as in the reply.
  // Only status screens with no widgets value are touched.
  for (Screen& s : screens)
    if (s.kind == ScreenKind::status && !s.widgets) s.widgets = default_status_widgets();
  if (ApiResult<Unit> replaced = replace_screens(app, screens); !replaced) return json_error_response(replaced.error());
  // Written from the vector handed to replace_screens, not from a second read of the store.
  return reply_screen_list(screens);
}

}  // namespace bv
