#include "server/tasks/icon_extraction.hpp"

#include <exception>

#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

namespace {

// Gives the gate back on every way out of a run.
struct GateRelease {
  std::shared_ptr<Channel<Unit>> gate;
  ~GateRelease() { (void)gate->try_recv(); }
};

}  // namespace

boost::asio::awaitable<void> app_icon_extraction_task(std::shared_ptr<AppState> app,
                                                      std::shared_ptr<BlockingPool> pool) {
  const std::shared_ptr<Channel<Unit>> gate = app->icon_extraction.gate;
  if (!co_await gate->send(Unit{})) co_return;
  GateRelease release{gate};
  const std::vector<DeckPage> pages = app->store->read([](const PersistentState& s) { return s.deck.pages; });
  const std::stop_token stop = app->icon_extraction.stop.get_token();
  std::optional<AppIconSet> built;
  try {
    auto job = [&app, &pages, &stop] { return apps::build_app_icon_set(app->config.data_dir, pages, true, stop); };
    built = co_await pool->run(std::move(job));
  } catch (const std::exception&) {
    built.reset();
  }
  if (!built) {
    log_line("提取应用图标的后台任务已中断");
    co_return;
  }
  bool changed = false;
  {
    std::lock_guard lock(app->app_icon_cache.mu);
    changed = apps::icon_set_changed(app->app_icon_cache.value, *built);
    if (changed) app->app_icon_cache.value = std::move(*built);
  }
  if (changed) {
    std::lock_guard lock(app->live.mu);
    broadcast_dock_snapshot(*app, app->live.value);
  }
}

void set_icon_extraction_runtime(AppState& app, boost::asio::any_io_executor ex, std::shared_ptr<BlockingPool> pool) {
  std::lock_guard lock(app.icon_extraction.mu);
  app.icon_extraction.executor = std::make_shared<const boost::asio::any_io_executor>(std::move(ex));
  app.icon_extraction.blocking = std::move(pool);
}

void spawn_icon_extraction(AppState& app) {
  std::shared_ptr<const boost::asio::any_io_executor> ex;
  std::shared_ptr<BlockingPool> pool;
  {
    std::lock_guard lock(app.icon_extraction.mu);
    ex = app.icon_extraction.executor;
    pool = app.icon_extraction.blocking;
  }
  if (!ex || !pool) return;
  spawn_task(*ex, app_icon_extraction_task(app.shared_from_this(), std::move(pool)), "app_icon_extraction");
}

boost::asio::awaitable<void> stop_icon_extraction(AppState& app) {
  {
    std::lock_guard lock(app.icon_extraction.mu);
    app.icon_extraction.executor.reset();
    app.icon_extraction.blocking.reset();
  }
  app.icon_extraction.stop.request_stop();
  // Taking the gate waits for the run that holds it; closing it turns away
  // the runs still waiting.
  const std::shared_ptr<Channel<Unit>> gate = app.icon_extraction.gate;
  if (co_await gate->send(Unit{})) gate->close();
}

}  // namespace bv
