// Routes of screen packages (list, import, delete, hide, export, secrets,
// preview) and of the built-in icon dictionary.
#pragma once

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"

namespace bv {

Response handle_list_custom_screens(AppState& app, Request& request);
Response handle_import_custom_screen(AppState& app, Request& request);
Response handle_delete_custom_screen(AppState& app, Request& request);
Response handle_patch_custom_screen(AppState& app, Request& request);
Response handle_export_custom_screen(AppState& app, Request& request);
Response handle_put_custom_screen_secrets(AppState& app, Request& request);
Response handle_preview_custom_screen(AppState& app, Request& request);
Response handle_icons(AppState& app, Request& request);

}  // namespace bv
