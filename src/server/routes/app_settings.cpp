/*
 * Builds the settings object from the stored preferences and, when a desktop shell is present, its
 * login state, version and platform, so an object without a shell has three keys.
 */
#include "server/routes/app_settings.hpp"

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "server/state/app_state.hpp"

namespace bv {

ApiResult<std::string> app_settings_json(const AppState& app) {
  const AppPrefs prefs = load_app_prefs(app.config.data_dir);
  std::string body;
  json::TextOut out(body, json::Style::Compact);
  out.begin_object();
  out.key("available");
  out.boolean(app.config.shell != nullptr);
  if (app.config.shell) {
    Result<bool> login = app.config.shell->autostart_enabled();
    // A failed query ends here with the half-written object dropped, so no partial JSON gets out.
    if (!login) return internal_error(login.error());
    out.key("launchAtLogin");
    out.boolean(*login);
  }
  out.key("theme");
  out.string(prefs.theme);
  out.key("locale");
  out.string(prefs.locale);
  if (app.config.shell) {
    out.key("version");
    out.string(kAppVersion);
    out.key("platform");
    out.string(kPanelPlatformWord);
  }
  out.end_object();
  return body;
}

}  // namespace bv
