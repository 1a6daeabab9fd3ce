/*
 * Exposes the update state in app.updates and starts work on it. Status, check, settings and apply
 * all end in status_response, so a client gets the same status shape from each. Restart differs:
 * it goes through the desktop shell and replies with its own small object.
 */
#include "server/routes/ota_routes.hpp"

#include "json/write.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/tasks/ota_tasks.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"
#include "update/staging.hpp"

namespace bv {

namespace {

// The settings body is any JSON value; the handler checks its shape itself.
struct AnyJsonC {
  using type = json::Json;
  // Accepts every value, so a wrong shape is refused later, by read_ota_settings_change with a
  // 400.
  static bool read(const json::Json& v, json::Json& out, json::ReadCtx&) {
    out = v;
    return true;
  }
};

Response status_response(const OtaStatus& status) { return json_response(json::write(serialize_ota_status(status))); }

}  // namespace

Response handle_ota_status(AppState& app, Request&) { return status_response(read_ota_status(*app.updates)); }

Response handle_ota_check(AppState& app, Request&) {
  auto result = ota_check_once(*app.updates, app.clock);
  if (!result) return json_error_response({409, result.error().message});
  return status_response(*result);
}

Response handle_ota_settings(AppState& app, Request& request) {
  json::Json body;
  if (auto refused = read_json_body<AnyJsonC>(request, body, app.clock.now_ms())) return *refused;
  auto change = read_ota_settings_change(body);
  if (!change) return json_error_response({400, change.error().message});
  OtaState& ota = *app.updates;
  // Held to the end of the handler, so two settings requests cannot interleave between the change
  // in memory, the file and the status copy.
  std::lock_guard settings_lock(ota.settings_mu);
  apply_ota_settings_change(ota.settings, *change);
  if (Status s = write_ota_config(ota.data_dir, ota.settings); !s)
    return json_error_response(internal_error(s.error()));
  OtaStatus copy;
  {
    // Taken while settings_mu is held; code that needs both locks must keep this order or it can
    // deadlock. The block copies the status so that the JSON is built after status_mu is released.
    std::lock_guard status_lock(ota.status_mu);
    ota.status.autoCheck = ota.settings.autoCheck;
    ota.status.ignoredVersion = ota.settings.ignoredVersion;
    copy = ota.status;
  }
  return status_response(copy);
}

Response handle_ota_apply(AppState& app, Request&) {
  auto start = start_ota_apply(*app.updates);
  if (!start)
    return json_error_response({static_cast<std::uint16_t>(start.error().http_status), start.error().message});
  // Without a plan no task is started and the reply is just the status. With one, the permit moves
  // into the task along with the plan instead of ending with this handler.
  if (start->plan) spawn_ota_apply(*app.fetches, app.updates, std::move(*start->plan), std::move(start->permit));
  return status_response(start->status);
}

Response handle_ota_restart(AppState& app, Request&) {
  if (!app.config.shell) return json_error_response({501, "仅桌面 App 内支持自动重启"});
  const std::filesystem::path data_dir = app.config.data_dir;
  // The closure holds its own copy of the path, so it does not depend on this handler's locals. An
  // install error is returned to the shell as the callback's status.
  const bool started = app.config.shell->restart_with_staged_update([data_dir]() -> Status {
    Result<bool> installed = install_staged_program(data_dir);
    if (!installed) return installed.error();
    return ok_status();
  });
  if (!started) return json_error_response({500, "无法提交更新并重启应用"});
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "restarting", true);
  return json_response(json::write(out));
}

}  // namespace bv
