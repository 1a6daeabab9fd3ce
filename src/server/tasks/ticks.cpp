#include "server/tasks/ticks.hpp"

#include "json/write.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/log.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/task.hpp"
#include "server/desktop/deck_desktop.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "server/tasks/agent_limits_task.hpp"
#include "server/tasks/custom_screens_refresh.hpp"
#include "server/tasks/icon_extraction.hpp"
#include "server/tasks/ota_tasks.hpp"
#include "server/tasks/widget_refreshers.hpp"
#include "widgets/battery.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace {

struct TickOutcome {
  std::optional<std::string> pomodoro_toast;
  json::Json pomodoro_view;
  std::vector<std::string> countdown_toasts;
  json::Json countdown_view;
};

// One bad pass must not end a tick for the rest of the run.
template <class F>
void guarded_pass(F&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 操作失败：") + e.what());
  }
}

bool has_work(const PersistentState& s) {
  if (s.pomodoro.status == PomodoroStatus::running) return true;
  for (const CountdownItem& i : s.countdown.items)
    if (i.mode == CountdownMode::timer && i.status == CountdownStatus::running) return true;
  return false;
}

}  // namespace

void persist_tick_pass(AppState& app) {
  if (!app.store->read([](const PersistentState& s) { return has_work(s); })) return;
  const std::int64_t now = app.clock.now_ms();
  Result<TickOutcome> done = app.store->mutate_state([&](PersistentState& s) {
    TickOutcome out;
    PomodoroState& p = s.pomodoro;
    if (p.status == PomodoroStatus::running && p.endsAtMs && now >= *p.endsAtMs) {
      out.pomodoro_toast = pomodoro_advance(p, true, now);
      out.pomodoro_view = pomodoro_view_json(p, now);
    }
    out.countdown_toasts = countdown_finished_toast(s.countdown, now);
    if (!out.countdown_toasts.empty()) out.countdown_view = countdown_compute(s.countdown, now);
    return out;
  });
  // Nothing is announced until a save succeeds; the next tick finds the same
  // ends again.
  if (!done) return;
  if (done->pomodoro_toast) {
    broadcast_state_change(app, DataSourceKind::pomodoro, done->pomodoro_view);
    app.events->send(ServerMessage::dock_toast(timer_done_toast(*done->pomodoro_toast)));
  }
  if (!done->countdown_toasts.empty()) {
    broadcast_state_change(app, DataSourceKind::countdown, done->countdown_view);
    for (std::string& text : done->countdown_toasts)
      app.events->send(ServerMessage::dock_toast(timer_done_toast(std::move(text))));
  }
}

boost::asio::awaitable<void> persist_tick_task(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period) {
  PeriodicTick tick(app->clock, period);
  for (;;) {
    co_await tick.next();
    // The save is disk work: never on the thread that accepts connections.
    auto job = [&] { guarded_pass([&] { persist_tick_pass(*app); }); };
    co_await pool->run(std::move(job));
  }
}

void system_stats_pass(AppState& app) {
  std::optional<BatteryInfo> battery;
  {
    std::lock_guard lock(app.battery_info.mu);
    battery = app.battery_info.value;
  }
  SystemStats sample;
  {
    std::lock_guard lock(app.system_sampler.mu);
    sample = system_sample_stats(app.system_sampler.value, battery, app.clock);
  }
  {
    std::lock_guard lock(app.system_stats.mu);
    app.system_stats.value = sample;
  }
  json::Json fields = json::Json::object();
  json::append_member(fields, "system", system_stats_json(sample));
  app.events->send(ServerMessage::make("system.tick", fields));
}

boost::asio::awaitable<void> system_stats_tick(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period) {
  PeriodicTick tick(app->clock, period);
  for (;;) {
    co_await tick.next();
    auto job = [&] { guarded_pass([&] { system_stats_pass(*app); }); };
    co_await pool->run(std::move(job));
  }
}

boost::asio::awaitable<void> battery_pass(AppState& app, BlockingPool& pool) {
  const BatterySource source{app.config.battery_command, app.config.power_supply_root, std::chrono::seconds(5)};
  const std::optional<BatteryInfo> reading = co_await read_battery(*app.children, pool, source);
  std::lock_guard lock(app.battery_info.mu);
  app.battery_info.value = reading;
}

boost::asio::awaitable<void> battery_sample(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                            std::chrono::milliseconds period) {
  PeriodicTick tick(app->clock, period);
  for (;;) {
    // The task's abort ends it; a failed reading does not.
    co_await guarded_step(battery_pass(*app, *pool));
    co_await tick.next();
  }
}

boost::asio::awaitable<void> lan_address_watch(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period) {
  PeriodicTick tick(app->clock, period);
  for (;;) {
    co_await tick.next();
    auto job = [&] { guarded_pass([&] { refresh_lan_address(*app); }); };
    co_await pool->run(std::move(job));
  }
}

std::vector<TaskHandle> spawn_background_tasks(std::shared_ptr<AppState> app, boost::asio::any_io_executor ex,
                                               std::shared_ptr<BlockingPool> blocking) {
  // In order: icon extraction, relay links, frontmost-app watcher, statistics
  // tick, battery sampler, usage-limit poll, weather, stocks, news, persistence
  // tick, custom-screen refresher, update check, LAN address watch. Those
  // whose subsystems are not built yet start with them.
  std::vector<TaskHandle> handles;
  set_icon_extraction_runtime(*app, ex, blocking);
  handles.push_back(spawn_task(ex, app_icon_extraction_task(app, blocking), "app_icon_extraction"));
  // The links live in `relay_links`, not among the handles.
  if (app->config.relay.start_links) app->config.relay.start_links(app, ex, blocking);
  if (app->config.watch_frontmost_app)
    handles.push_back(spawn_task(ex, query_frontmost_app(app, blocking), "frontmost_app"));
  handles.push_back(spawn_task(ex, system_stats_tick(app, blocking), "system_stats_tick"));
  handles.push_back(spawn_task(ex, battery_sample(app, blocking), "battery_sample"));
  handles.push_back(spawn_task(ex, agent_limits_poll_task(app, blocking), "agent_limits_poll"));
  for (TaskHandle& h : spawn_widget_refreshers(app, ex)) handles.push_back(std::move(h));
  handles.push_back(spawn_task(ex, persist_tick_task(app, blocking), "persist_tick"));
  handles.push_back(spawn_task(ex, custom_screens_refresh_loop(app), "custom_screens_refresh"));
  handles.push_back(spawn_task(ex, ota_auto_check_loop(app->updates, app->clock, app->fetches), "ota_auto_check_loop"));
  handles.push_back(spawn_task(ex, lan_address_watch(app, blocking), "lan_address_watch"));
  return handles;
}

}  // namespace bv
