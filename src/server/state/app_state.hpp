// The one record of live server state, built once at start and shared by
// every handler, session and background task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "screens/custom.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "server/state/live_state.hpp"
#include "server/state/messages.hpp"
#include "server/desktop/desktop_shell.hpp"
#include "storage/store.hpp"
#include "storage/todos.hpp"
#include "widgets/endpoints.hpp"
#include "widgets/news.hpp"
#include "widgets/stocks.hpp"
#include "widgets/system.hpp"
#include "widgets/weather.hpp"

namespace bv {

class BlockingPool;

// The relay link's waits. Tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  // One connection attempt (TCP, TLS and the upgrade) ends by then.
  std::chrono::milliseconds connect_deadline{30000};
  std::chrono::milliseconds keep_alive{30000};
};

struct AppState;

// The relay link as the server sees it; the program wires it in, so the
// server never depends on the relay. Unset parts do nothing (the claim route
// then answers as a route that is not built).
struct RelayHooks {
  // POST /api/pair/claim.
  std::function<Response(AppState&, Request&)> pair_claim;
  // At server start, in the background tasks' order.
  std::function<void(const std::shared_ptr<AppState>&, boost::asio::any_io_executor, std::shared_ptr<BlockingPool>)>
      start_links;
};

// What start-up hands to build_app_state.
struct ServerStartConfig {
  std::filesystem::path data_dir;
  std::string host_name;
  std::filesystem::path panel_dir;
  std::optional<std::filesystem::path> home_override;
  std::optional<std::string> relay_url;
  std::shared_ptr<DesktopShell> shell;  // none when headless
  std::uint16_t port = 28420;
  bool simulate_deck_actions = false;
  bool simulate_codex = false;
  bool watch_frontmost_app = true;
  bool scan_codex_sessions = true;
  bool network_updates_enabled = true;
  // Where the machine's figures are read; tests point these at fixture copies.
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  // A program that prints a pmset-style battery report for "-g batt"; none
  // renders the report from `power_supply_root` in process. Never taken from
  // the environment: nothing outside decides what the server runs.
  std::optional<std::filesystem::path> battery_command;
  // How long a deck action may run before it counts as timed out; tests
  // shorten it.
  std::chrono::milliseconds deck_action_timeout{10000};
  RelayTimings relay_timings;
  RelayHooks relay;
  // The information widgets' outside services and the offline switch.
  WidgetEndpoints widgets;
};

struct AppIcon {
  std::string hash;
  std::string data;
};

// The extracted application icons and their version text.
struct AppIconSet {
  std::string version;
  std::map<std::string, AppIcon> icons;
};

template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
};

// One relay link task per room, and where new links run. No executor until
// serving starts: until then no link is started.
struct RelayLinkTable {
  std::mutex mu;
  std::map<std::string, TaskHandle> tasks;
  std::optional<boost::asio::any_io_executor> executor;
  std::shared_ptr<BlockingPool> blocking;
};

struct AppState : std::enable_shared_from_this<AppState> {
  ServerStartConfig config;
  const Clock& clock;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<TodoProvider> todos;
  // Filled by the icon subsystem; empty until then.
  Guarded<AppIconSet> app_icon_cache;
  // Lock order: `live` is always taken first; every other lock is taken
  // inside it, one at a time.
  Guarded<LiveState> live;
  std::shared_ptr<Broadcast<ServerMessage>> events;
  // The statistics tick's counters, its newest sample, and the battery task's
  // newest reading: three locks, never held together.
  Guarded<SystemSampler> system_sampler;
  Guarded<SystemStats> system_stats;
  Guarded<std::optional<BatteryInfo>> battery_info;
  // Filled by the package subsystem; lock order: custom_packs before any
  // other lock but `live`.
  Guarded<CustomPacks> custom_packs;
  // Last data fetched per (package id, source name).
  Guarded<std::map<std::pair<std::string, std::string>, json::Json>> custom_data;
  // Names of the widget feeds that publish data; filled by the refreshers.
  Guarded<std::set<std::string>> active_feeds;
  std::shared_ptr<const HttpClient> http;
  std::shared_ptr<const HttpClient> ota_http;
  std::string manifest_url;
  std::filesystem::path home_dir;
  ChangeSignal screens_changed;
  struct {
    mutable std::shared_mutex mu;
    std::filesystem::path dir;
  } panel_root;
  bool codex_available = false;
  RelayLinkTable relay_links;
  // The information widgets' last attempts, each behind its own lock, never
  // held together with another.
  Guarded<WeatherCache> weather_cache;
  Guarded<StockCache> stock_cache;
  Guarded<NewsCache> news_cache;
  // Outbound widget fetches wait here, never on a network thread or the
  // disk pool. Last, so it is joined before anything its jobs touch goes.
  std::shared_ptr<BlockingPool> fetches;

  AppState(ServerStartConfig c, const Clock& clk) : config(std::move(c)), clock(clk) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Loads the state and the side data, probes the machine and builds the
// shared clients and channels. Nothing but the state file is written.
Result<std::shared_ptr<AppState>> build_app_state(ServerStartConfig config, const Clock& clock = SystemClock::instance());

// The manifest address: BRIMVALE_OTA_URL trimmed, or the built-in default
// when it is unset, blank or not an allowed address.
std::string manifest_url_from_env();

}  // namespace bv
