#include "server/tasks/widget_refreshers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "runtime/blocking_pool.hpp"
#include "server/state/views.hpp"
#include "server/state/widget_data.hpp"
#include "widgets/refresher.hpp"

namespace bv {

namespace {

boost::asio::awaitable<void> sleep_secs(std::int64_t secs) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(secs));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The fetch waits on the outbound pool; the task only awaits it. The job
// borrows `app` from this frame, which owns it across the wait: a job owning a
// copy could be the last owner and end AppState on its own pool's thread.
boost::asio::awaitable<void> fetch_on_pool(std::shared_ptr<AppState> app, json::Json (*fetch)(AppState&)) {
  auto job = [&] {
    (void)fetch(*app);
    return Unit{};
  };
  co_await app->fetches->run(std::move(job));
}

FeedRefresher refresher(const std::shared_ptr<AppState>& app, std::string name, DataSourceKind kind,
                        std::function<std::int64_t(std::int64_t)> period,
                        std::optional<std::int64_t> (*last_attempt)(const AppState&), json::Json (*fetch)(AppState&)) {
  FeedRefresher f;
  f.feed_name = name;
  f.needed = [app, name, kind] { return widget_feed_needed(*app, name, kind); };
  f.period = std::move(period);
  f.last_attempt = [app, last_attempt] { return last_attempt(*app); };
  f.step = [app, fetch] { return fetch_on_pool(app, fetch); };
  f.sleep = sleep_secs;
  f.mark_active = [app, name](bool on) { set_feed_active(*app, name, on); };
  return f;
}

}  // namespace

void set_feed_active(AppState& app, std::string_view name, bool active) {
  std::lock_guard lock(app.active_feeds.mu);
  if (active) app.active_feeds.value.emplace(name);
  else app.active_feeds.value.erase(std::string(name));
}

bool layout_uses_source_type(const AppState& app, DataSourceKind kind) {
  const std::set<std::string> ids = referenced_custom_screen_ids(*app.store);
  std::lock_guard lock(app.custom_packs.mu);
  for (const std::string& id : ids) {
    auto it = app.custom_packs.value.valid.find(id);
    if (it == app.custom_packs.value.valid.end()) continue;
    for (const DataSourceDecl& s : it->second.package.sources)
      if (s.kind == kind) return true;
  }
  return false;
}

bool widget_feed_needed(const AppState& app, std::string_view feed_name, DataSourceKind kind) {
  return feed_needed(referenced_custom_screen_ids(*app.store), feed_name,
                     [&] { return layout_uses_source_type(app, kind); });
}

std::vector<TaskHandle> spawn_widget_refreshers(const std::shared_ptr<AppState>& app, boost::asio::any_io_executor ex) {
  auto fixed = [](std::int64_t secs) { return [secs](std::int64_t) { return secs; }; };
  auto stocks_period = [app](std::int64_t now_ms) {
    return stock_refresh_period(app->store->read([](const PersistentState& s) { return s.stockCodes; }), now_ms);
  };
  std::vector<TaskHandle> out;
  out.push_back(
      spawn_task(ex,
                 widget_refresh_loop(refresher(app, "weather", DataSourceKind::weather, fixed(kWeatherPeriodSecs),
                                               weather_last_attempt, weather_fetch_forecast),
                                     app->screens_changed, app->clock),
                 "weather_refresh_loop"));
  out.push_back(spawn_task(ex,
                           widget_refresh_loop(refresher(app, "stocks", DataSourceKind::stocks, stocks_period,
                                                         stocks_last_attempt, stocks_fetch_quotes),
                                               app->screens_changed, app->clock),
                           "stocks_refresh_loop"));
  out.push_back(spawn_task(ex,
                           widget_refresh_loop(refresher(app, "news-ticker", DataSourceKind::news,
                                                         fixed(kNewsPeriodSecs), news_last_attempt, news_fetch_all),
                                               app->screens_changed, app->clock),
                           "news_refresh_loop"));
  return out;
}

}  // namespace bv
