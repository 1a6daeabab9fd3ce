#include "server/state/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdlib>
#include <sstream>

#include "net/url_check.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/child_process.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "server/state/codex_history.hpp"
#include "server/state/pending_pairing.hpp"
#include "server/state/snapshot.hpp"
#include "update/overlay.hpp"
#include "update/settings.hpp"

namespace bv {

AppState::AppState(ServerStartConfig c, const Clock& clk)
    : config(std::move(c)), clock(clk), preview_permits(std::make_shared<Channel<Unit>>(apps::kPreviewPermits)) {
  icon_extraction.gate = std::make_shared<Channel<Unit>>(1);
  children = std::make_unique<ChildRunner>();
}

AppState::~AppState() { request_codex_runs_stop(*this); }

void stop_children(AppState& app) { app.children->stop(); }

void request_codex_runs_stop(AppState& app) {
  std::lock_guard lock(app.codex_runs.mu);
  for (auto& [id, stop] : app.codex_runs.value) stop.request_stop();
}

void stop_fetches(AppState& app) {
  if (app.fetches) app.fetches->stop();
}

std::string manifest_url_from_env() {
  const char* raw = std::getenv("BRIMVALE_OTA_URL");
  if (!raw) return BRIMVALE_DEFAULT_OTA_URL;
  std::string_view url = trim_unicode_space(raw);
  if (url.empty()) return BRIMVALE_DEFAULT_OTA_URL;
  if (!url_is_allowed(url)) {
    log_line("BRIMVALE_OTA_URL 不是允许的地址，改用内置地址");
    return BRIMVALE_DEFAULT_OTA_URL;
  }
  return std::string(url);
}

Result<std::shared_ptr<AppState>> build_app_state(ServerStartConfig config, const Clock& clock) {
  auto app = std::make_shared<AppState>(std::move(config), clock);

  Result<std::shared_ptr<StateStore>> store = load_state(app->config.data_dir, clock);
  if (!store) return store.error();
  app->store = std::move(store).value();
  app->todos = std::make_shared<LocalTodoProvider>(app->store, clock);

  // Looked up in process, so the start waits on no child.
  app->codex_available = app->config.simulate_codex || find_program("codex").has_value();
  if (app->config.simulate_codex) app->live.value.codex_active_model = "mock";
  app->live.value.codex_tasks = load_start_codex_tasks(app->config.scan_codex_sessions);

  // Screen packages (the built-in ones must all validate), their secrets and
  // the built-in icon dictionary: any failure ends the start.
  Result<CustomPacks> packs = screens::load_screen_packs(app->config.data_dir);
  if (!packs) return packs.error();
  app->custom_packs.value = std::move(packs).value();
  app->secrets_path = app->config.data_dir / screens::kSecretsFile;
  Result<SecretsTable> secrets = screens::load_custom_secrets(app->config.data_dir);
  if (!secrets) return secrets.error();
  app->custom_secrets.value = std::move(secrets).value();
  // Values of packages whose file is gone (a delete cut short before its
  // secrets save) leave the file now, once.
  if (SecretsTable pruned = app->custom_secrets.value;
      screens::drop_secrets_without_package(pruned, app->custom_packs.value)) {
    if (Status saved = screens::save_secrets(app->secrets_path, pruned); saved) {
      app->custom_secrets.value = std::move(pruned);
    } else {
      log_line("Brimvale 操作失败：" + saved.error().chain());
    }
  }
  Result<screens::IconDictionary> icons = screens::load_icon_dictionary();
  if (!icons) return icons.error();
  app->icon_dictionary = std::make_shared<const screens::IconDictionary>(std::move(icons).value());

  // The deck's icons from the cache only: no tool runs before serving.
  {
    const std::vector<DeckPage> pages = app->store->read([](const PersistentState& s) { return s.deck.pages; });
    app->app_icon_cache.value = apps::build_app_icon_set(app->config.data_dir, pages, false);
  }

  if (app->config.home_override) {
    app->home_dir = *app->config.home_override;
  } else if (const char* home = std::getenv("HOME")) {
    app->home_dir = home;
  }
  // The fetch pool's stop also cuts off the transfers its jobs wait on.
  app->fetches = std::make_shared<BlockingPool>(8);
  app->updates = std::make_shared<OtaState>(
      app->config.data_dir, std::make_shared<const HttpClient>(update_http_config(), app->fetches->stop_token()),
      app->config.network_updates_enabled, kAppVersion, load_update_settings(app->config.data_dir));
  app->updates->manifest_url.replace(manifest_url_from_env());
  // The overlay check's findings are standard-error lines of their own.
  std::ostringstream overlay_log;
  app->updates->panel_root->replace(
      select_panel_root(app->config.data_dir, app->config.panel_dir, kAppVersion, overlay_log));
  std::istringstream lines(overlay_log.str());
  for (std::string line; std::getline(lines, line);) log_line(line);

  auto [sampler, first] = build_system_sampler(app->config.proc_root, clock);
  app->system_sampler.value = std::move(sampler);
  app->system_stats.value = std::move(first);

  app->live.value.server_ts = clock.now_ms();
  app->live.value.revision = 1;

  app->http = std::make_shared<const HttpClient>(general_http_config(), app->fetches->stop_token());
  app->events = std::make_shared<Broadcast<ServerMessage>>(128);
  // The first snapshot shows an address already; the LAN address task keeps it current.
  refresh_lan_address(*app);
  return app;
}

}  // namespace bv
