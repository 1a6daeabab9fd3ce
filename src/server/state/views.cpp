#include "server/state/views.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/broadcast.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/widget_data.hpp"
#include "storage/records.hpp"
#include "widgets/countdown.hpp"
#include "widgets/world_time.hpp"

namespace bv {

namespace {

template <class R>
json::Json stored_json(const R& r) {
  json::WriteCtx w;
  return write_json(r, w);
}

json::Json codex_block_json(const SnapshotCodex& c) {
  json::Json summary = json::Json::object();
  json::append_member(summary, "running", c.summary.running);
  json::append_member(summary, "waitingApproval", c.summary.waitingApproval);
  json::append_member(summary, "doneToday", c.summary.doneToday);
  json::Json tasks = json::Json::array();
  for (const CodexTask& t : c.tasks) tasks.push_back(codex_task_json(t));
  json::Json out = json::Json::object();
  json::append_member(out, "available", c.available);
  json::append_member(out, "activeModel", c.activeModel);
  json::append_member(out, "summary", std::move(summary));
  json::append_member(out, "tasks", std::move(tasks));
  return out;
}

}  // namespace

json::Json build_live_data_json(const AppState& app, const std::string& package_id, const std::string& source_name,
                                DataSourceKind kind, const DockSnapshot& snapshot) {
  switch (kind) {
    case DataSourceKind::system: return system_stats_json(snapshot.system);
    case DataSourceKind::todos: {
      std::vector<const TodoItem*> order;
      for (const TodoItem& t : snapshot.todos) order.push_back(&t);
      std::stable_sort(order.begin(), order.end(),
                       [](const TodoItem* a, const TodoItem* b) { return !a->done && b->done; });
      json::Json out = json::Json::array();
      for (const TodoItem* t : order) out.push_back(stored_json(*t));
      return out;
    }
    case DataSourceKind::codex: return codex_block_json(snapshot.codex);
    case DataSourceKind::pomodoro: return pomodoro_snapshot_json(app);
    case DataSourceKind::countdown: return countdown_snapshot_json(app);
    case DataSourceKind::retro_clock:
      return retro_clock_json(app.store->read([](const PersistentState& s) { return s.retroClock; }));
    case DataSourceKind::world_time: return world_time_snapshot_json(app);
    case DataSourceKind::http: {
      std::lock_guard lock(app.custom_data.mu);
      auto it = app.custom_data.value.find({package_id, source_name});
      return it == app.custom_data.value.end() ? json::Json(nullptr) : it->second;
    }
    case DataSourceKind::agents: {
      std::lock_guard lock(app.agent_limits.mu);
      return app.agent_limits.value ? *app.agent_limits.value : json::Json(nullptr);
    }
    case DataSourceKind::clock:
      // Clients draw the clock from their own time.
      return nullptr;
    case DataSourceKind::weather: return weather_snapshot_json(app);
    case DataSourceKind::stocks: return stocks_snapshot_json(app);
    case DataSourceKind::news: return news_snapshot_json(app);
  }
  return nullptr;
}

json::Json pomodoro_snapshot_json(const AppState& app) {
  PomodoroState p = app.store->read([](const PersistentState& s) { return s.pomodoro; });
  const std::int64_t now = app.clock.now_ms();
  if (p.status == PomodoroStatus::running && p.endsAtMs && now >= *p.endsAtMs) (void)pomodoro_advance(p, true, now);
  return pomodoro_view_json(p, now);
}

json::Json countdown_snapshot_json(const AppState& app) {
  CountdownConfig c = app.store->read([](const PersistentState& s) { return s.countdown; });
  const std::int64_t now = app.clock.now_ms();
  (void)countdown_finished_toast(c, now);
  return countdown_compute(c, now);
}

json::Json world_time_snapshot_json(const AppState& app) {
  const WorldTimeConfig c = app.store->read([](const PersistentState& s) { return s.worldTime; });
  // Both readings together, just before the computation.
  const std::int64_t now = app.clock.now_ms();
  return world_time_compute(c, now, host_offset_mins(now));
}

std::set<std::string> referenced_custom_screen_ids(const std::vector<Screen>& screens) {
  std::set<std::string> ids;
  for (const Screen& s : screens)
    if (s.kind == ScreenKind::custom && s.customId) ids.insert(*s.customId);
  return ids;
}

std::set<std::string> referenced_custom_screen_ids(const StateStore& store) {
  return referenced_custom_screen_ids(store.read([](const PersistentState& s) { return s.screens; }));
}

Response validation_error_response(std::uint16_t status, const std::string& message,
                                   const std::vector<std::string>& errors) {
  std::string body;
  json::TextOut out(body, json::Style::Compact);
  out.begin_object();
  out.key("ok");
  out.boolean(false);
  out.key("message");
  out.string(message);
  out.key("errors");
  out.begin_array();
  for (const std::string& e : errors) out.string(e);
  out.end_array();
  out.end_object();
  return json_response(std::move(body), status);
}

void broadcast_state_change(AppState& app, DataSourceKind kind, const json::Json& data) {
  const std::set<std::string> ids = referenced_custom_screen_ids(*app.store);
  std::vector<ServerMessage> events;
  {
    std::lock_guard lock(app.custom_packs.mu);
    for (const std::string& id : ids) {
      auto it = app.custom_packs.value.valid.find(id);
      if (it == app.custom_packs.value.valid.end()) continue;
      for (const DataSourceDecl& src : it->second.package.sources) {
        if (src.kind != kind) continue;
        events.push_back(ServerMessage::custom_data(id, src.name, data));
      }
    }
  }
  for (ServerMessage& e : events) app.events->send(std::move(e));
}

std::set<std::string> custom_screen_ids(const AppState& app) {
  std::set<std::string> ids;
  std::lock_guard lock(app.custom_packs.mu);
  for (const auto& [id, pack] : app.custom_packs.value.valid) ids.insert(id);
  return ids;
}

std::optional<std::string> secret_for_source_fetch(const AppState& app, const std::string& package_id,
                                                   const DataSourceDecl& source) {
  std::lock_guard packs(app.custom_packs.mu);
  auto it = app.custom_packs.value.valid.find(package_id);
  const std::vector<DataSourceDecl>* current =
      it == app.custom_packs.value.valid.end() ? nullptr : &it->second.package.sources;
  std::lock_guard secrets(app.custom_secrets.mu);
  return screens::secret_for_fetch(app.custom_secrets.value, package_id, current, source.name, source.url);
}

AppIconSet lookup_app_icon(const AppState& app) {
  std::lock_guard lock(app.app_icon_cache.mu);
  return app.app_icon_cache.value;
}

std::string app_icon_cache_version(const AppState& app) {
  std::lock_guard lock(app.app_icon_cache.mu);
  return app.app_icon_cache.value.version;
}

json::Json build_icons_message(const AppState& app) { return apps::icons_app_payload(lookup_app_icon(app)); }

json::Json retro_clock_json(const RetroClockConfig& config) { return stored_json(config); }

}  // namespace bv
