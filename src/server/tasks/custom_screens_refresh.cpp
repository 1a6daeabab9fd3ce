#include "server/tasks/custom_screens_refresh.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <mutex>

#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/log.hpp"
#include "screens/fetch.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

constexpr std::string_view kHttpFeed = "http";

void mark_http_feed(AppState& app, bool active) {
  std::lock_guard lock(app.active_feeds.mu);
  if (active) {
    app.active_feeds.value.insert(std::string(kHttpFeed));
  } else {
    app.active_feeds.value.erase(std::string(kHttpFeed));
  }
}

}  // namespace

screens::RefreshPass custom_screens_refresh_pass(AppState& app, screens::RefreshSchedule& schedule,
                                                 const SourceFetchLauncher& launch) {
  const std::set<std::string> referenced = referenced_custom_screen_ids(*app.store);
  std::vector<screens::RefreshWork> work;
  {
    std::lock_guard lock(app.custom_packs.mu);
    work = screens::refresh_work_list(referenced, app.custom_packs.value);
  }
  const std::set<screens::SourceKey> keys = screens::work_keys(work);
  {
    std::lock_guard lock(app.custom_data.mu);
    screens::prune_custom_data(app.custom_data.value, keys);
  }
  mark_http_feed(app, !work.empty());
  screens::RefreshPass pass = schedule.plan(work, app.clock.steady_ms());
  for (const screens::RefreshWork& w : pass.due) launch(w);
  return pass;
}

void run_custom_source_fetch(AppState& app, const std::string& package_id, const DataSourceDecl& source) {
  // The job's address may be older than the package: an import since it was
  // queued may have moved the source and a value been saved for the new one.
  const std::optional<std::string> secret = secret_for_source_fetch(app, package_id, source);
  // Failures are dropped: the cached value and what clients show stay.
  Result<json::Json> value = screens::fetch_custom_source(*app.http, source, secret);
  if (!value) return;
  if (!referenced_custom_screen_ids(*app.store).contains(package_id)) return;
  bool changed = false;
  {
    std::lock_guard lock(app.custom_data.mu);
    changed = screens::store_custom_value(app.custom_data.value, {package_id, source.name}, *value);
  }
  if (!changed) return;
  app.events->send(ServerMessage::custom_data(package_id, source.name, *value));
}

boost::asio::awaitable<void> custom_screens_refresh_loop(std::shared_ptr<AppState> app) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  screens::RefreshSchedule schedule;
  // The fetches wait on the outbound pool, which the state outlives: the
  // jobs need no share in it.
  const SourceFetchLauncher launch = [raw = app.get()](screens::RefreshWork w) {
    raw->fetches->post([raw, w = std::move(w)] {
      try {
        run_custom_source_fetch(*raw, w.package_id, w.source);
      } catch (const std::exception& e) {
        log_line(std::string("Brimvale 操作失败：") + e.what());
      }
    });
  };
  for (;;) {
    // Read before the pass, so a change during it starts the next one at once.
    const std::uint64_t seen = app->screens_changed.version();
    screens::RefreshPass pass = custom_screens_refresh_pass(*app, schedule, launch);
    if (!pass.wait_ms) {
      co_await app->screens_changed.wait_changed(seen);
      continue;
    }
    boost::asio::steady_timer timer(ex, std::chrono::milliseconds(*pass.wait_ms));
    try {
      co_await (app->screens_changed.wait_changed(seen) || timer.async_wait(boost::asio::use_awaitable));
    } catch (const boost::asio::multiple_exceptions& e) {
      // An abort cancels both waits; hand on the first, the abort itself.
      std::rethrow_exception(e.first_exception());
    }
  }
}

}  // namespace bv
