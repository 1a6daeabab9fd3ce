// The update routes: status, check, settings, apply and restart.
#pragma once

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"

namespace bv {

Response handle_ota_status(AppState& app, Request& request);
// Runs one check inline (the request stays open for the whole check).
Response handle_ota_check(AppState& app, Request& request);
Response handle_ota_settings(AppState& app, Request& request);
// Answers at once; the downloads and installation run as a task of their own.
Response handle_ota_apply(AppState& app, Request& request);
// Installs a staged program and restarts through the desktop shell.
Response handle_ota_restart(AppState& app, Request& request);

}  // namespace bv
