#include "server/ticks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "countdown.hpp"
#include "deck_desktop.hpp"
#include "server/api_error.hpp"
#include "server/views.hpp"

namespace bv {

namespace {

struct TickOutcome {
  std::optional<std::string> pomodoro_toast;
  json::Json pomodoro_view;
  std::vector<std::string> countdown_toasts;
  json::Json countdown_view;
};

bool has_work(const PersistentState& s) {
  if (s.pomodoro.status == PomodoroStatus::running) return true;
  for (const CountdownItem& i : s.countdown.items)
    if (i.mode == CountdownMode::timer && i.status == CountdownStatus::running) return true;
  return false;
}

}  // namespace

void persist_tick_pass(AppState& app) {
  if (!has_work(app.store->snapshot_state())) return;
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

boost::asio::awaitable<void> persist_tick_task(std::shared_ptr<AppState> app, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t k = 0;
  for (;;) {
    // The next whole period on the grid from the start; missed ones are dropped.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    k = std::max<std::int64_t>(k + 1, elapsed / period + 1);
    timer.expires_at(start + k * period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    try {
      persist_tick_pass(*app);
    } catch (const std::exception& e) {
      // One bad pass must not end the tick for the rest of the run.
      log_line(std::string("Brimvale 操作失败：") + e.what());
    }
  }
}

std::vector<TaskHandle> spawn_background_tasks(std::shared_ptr<AppState> app, boost::asio::any_io_executor ex,
                                               std::shared_ptr<BlockingPool> blocking) {
  // In order: icon extraction, relay links, frontmost-app watcher, statistics
  // tick, battery sampler, usage-limit poll, weather, stocks, news, persistence
  // tick, custom-screen refresher, update check. Those whose subsystems are
  // not built yet start with them.
  std::vector<TaskHandle> handles;
  if (app->config.watch_frontmost_app)
    handles.push_back(spawn_task(ex, query_frontmost_app(app, blocking), "frontmost_app"));
  handles.push_back(spawn_task(ex, persist_tick_task(app), "persist_tick"));
  return handles;
}

}  // namespace bv
