// The one record of live server state, built once at start and shared by
// every handler, session and background task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "apps/icon_set.hpp"
#include "apps/installed_cache.hpp"
#include "apps/preview.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/signal.hpp"
#include "screens/custom.hpp"
#include "screens/icons.hpp"
#include "shell_api/desktop_shell.hpp"
#include "server/state/live_state.hpp"
#include "server/state/messages.hpp"
#include "storage/store.hpp"
#include "storage/todos.hpp"
#include "update/state.hpp"
#include "widgets/endpoints.hpp"
#include "widgets/news.hpp"
#include "widgets/stocks.hpp"
#include "widgets/system.hpp"
#include "widgets/weather.hpp"

// The waiting primitives and the executor are only named here, so that what
// every handler includes carries no Asio; the tasks that use them include
// their headers.
namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace bv {

class BlockingPool;
class ChildRunner;
class TaskHandle;
template <class T>
class Channel;
template <class T>
class Broadcast;

// The relay link's waits. Tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  // One connection attempt (TCP, TLS and the upgrade) ends by then.
  std::chrono::milliseconds connect_deadline{30000};
  std::chrono::milliseconds keep_alive{30000};
};

// Glasses sessions that have not paired: how many one peer address may hold,
// how many peers of other machines may hold in all (503 at the upgrade
// beyond either), and how long one may stay unpaired. Tests shorten the time.
struct SessionLimits {
  std::size_t unpaired_per_address = 8;
  std::size_t unpaired_total = 64;
  std::chrono::milliseconds unpaired_deadline{10 * 60 * 1000};
};

struct AppState;
// The board part of the dock snapshot, serialised; see snapshot.hpp.
struct BoardText;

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
// A launcher still running this long after its start has handed its app or
// page over (xdg-open running the browser in the foreground, for one).
inline constexpr std::chrono::milliseconds kDeckLauncherGrace{2000};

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
  // How long a deck launcher (`open_app`, `open_url`) is waited for before
  // it counts as having handed over; tests shorten it.
  std::chrono::milliseconds deck_launcher_grace = kDeckLauncherGrace;
  RelayTimings relay_timings;
  SessionLimits session_limits;
  RelayHooks relay;
  // The information widgets' outside services and the offline switch.
  WidgetEndpoints widgets;
  // Stands in for the LAN address look-up (the UDP route probe) when set;
  // tests make it slow or give it a fixed answer.
  std::function<std::string()> lan_address_probe;
};

using apps::AppIconSet;

// One icon extraction at a time (a one-place channel: sending takes the
// gate, receiving gives it back, so a waiting run holds no thread), and
// where runs are started; no executor until serving starts, none again
// after the shutdown, which stops a running build through `stop`.
struct IconExtraction {
  std::shared_ptr<Channel<Unit>> gate;  // made with the AppState
  std::stop_source stop;
  std::mutex mu;
  std::shared_ptr<const boost::asio::any_io_executor> executor;
  std::shared_ptr<BlockingPool> blocking;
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
  std::shared_ptr<const boost::asio::any_io_executor> executor;
  std::shared_ptr<BlockingPool> blocking;
};

struct AppState : std::enable_shared_from_this<AppState> {
  ServerStartConfig config;
  const Clock& clock;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<TodoProvider> todos;
  // The deck's application icons: the cached set at start, replaced whole
  // by the extraction task.
  Guarded<AppIconSet> app_icon_cache;
  IconExtraction icon_extraction;
  // At most four preview renderings at once: a place in the channel is a
  // permit.
  std::shared_ptr<Channel<Unit>> preview_permits;
  apps::InstalledAppsCache installed_apps_cache;
  // Lock order: `live` is always taken first; every other lock is taken
  // inside it, one at a time.
  Guarded<LiveState> live;
  // The last board serialised for a snapshot, reused while the stored state
  // and the icon version stay the same.
  mutable Guarded<std::shared_ptr<const BoardText>> board_text;
  std::shared_ptr<Broadcast<ServerMessage>> events;
  // The LAN address snapshots show, looked up by its own task so that no
  // snapshot built under `live` opens a socket. Taken inside `live` or alone.
  Guarded<std::string> lan_address;
  // The statistics tick's counters, its newest sample, and the battery task's
  // newest reading: three locks, never held together.
  Guarded<SystemSampler> system_sampler;
  Guarded<SystemStats> system_stats;
  Guarded<std::optional<BatteryInfo>> battery_info;
  // Filled by the package subsystem; lock order: custom_packs before any
  // other lock but `live`.
  Guarded<CustomPacks> custom_packs;
  // Last data fetched per (package id, source name).
  Guarded<CustomData> custom_data;
  // Authorization values of http sources; taken after custom_packs, never
  // together with custom_data.
  Guarded<SecretsTable> custom_secrets;
  std::filesystem::path secrets_path;
  // Held by the writers of the package files and secrets.json (import,
  // delete, secrets) from their checks to the install, so they never lose
  // each other's change; the file is written with only this held and then
  // installed under the table's own lock, so readers never wait for a
  // flush. Taken before custom_packs and custom_secrets, never with `live`.
  std::mutex custom_writer;
  std::shared_ptr<const screens::IconDictionary> icon_dictionary;
  // Names of the widget feeds that publish data; filled by the refreshers.
  Guarded<std::set<std::string>> active_feeds;
  std::shared_ptr<const HttpClient> http;
  std::filesystem::path home_dir;
  ChangeSignal screens_changed;
  // The self-update: settings, status, plan, the permit of check and apply,
  // and the panel-file root the panel files are served from.
  std::shared_ptr<OtaState> updates;
  bool codex_available = false;
  // The newest usage-limit reading of the coding agents; none until the
  // first refresh. Its lock is never held with another.
  Guarded<std::optional<json::Json>> agent_limits;
  // The Codex runs still going, by task id, so that the end of serving ends
  // them too.
  Guarded<std::map<std::string, std::stop_source>> codex_runs;
  RelayLinkTable relay_links;
  // The information widgets' last attempts, each behind its own lock, never
  // held together with another.
  Guarded<WeatherCache> weather_cache;
  Guarded<StockCache> stock_cache;
  Guarded<NewsCache> news_cache;
  // Outbound widget fetches wait here, never on a network thread or the
  // disk pool. Last, so it is joined before anything its jobs touch goes.
  std::shared_ptr<BlockingPool> fetches;
  // Every child of the server (deck actions, the watcher's query, the
  // battery report, Codex runs, which live on its loop). Last: the
  // destructor stops the runs still going, and the runner's loop is joined
  // before anything a run touches goes.
  std::unique_ptr<ChildRunner> children;

  AppState(ServerStartConfig c, const Clock& clk);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Loads the state and the side data, probes the machine and builds the
// shared clients and channels. Nothing but the state file is written.
Result<std::shared_ptr<AppState>> build_app_state(ServerStartConfig config,
                                                  const Clock& clock = SystemClock::instance());

// Asks every Codex run still going to stop; returns without waiting for them.
void request_codex_runs_stop(AppState& app);

// The stop of every child: the runner kills each by its scope and starts
// none from now on. Returns without waiting.
void stop_children(AppState& app);

// Gives up the outbound fetches: queued fetch-pool jobs are dropped and the
// transfers under way are cut off, so the end of the program waits on no
// download. Returns without waiting; the pool's destructor joins the rest.
void stop_fetches(AppState& app);

// The manifest address: BRIMVALE_OTA_URL trimmed, or the built-in default
// when it is unset, blank or not an allowed address.
std::string manifest_url_from_env();

}  // namespace bv
