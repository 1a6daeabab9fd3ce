#include "server/state/snapshot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

#include "json/record.hpp"
#include "json/write.hpp"
#include "server/state/views.hpp"
#include "storage/records.hpp"

namespace bv {

namespace {

// An address on the public internet: connecting a UDP socket to it only
// makes the kernel pick the outgoing interface; no packet is sent.
constexpr const char* kRouteProbeAddress = "192.0.2.1";

template <class R>
using Stored = StoredRecord<R>;

struct CodexTaskC {
  using type = CodexTask;
  template <class Out>
  static void emit(const CodexTask& t, Out& out) {
    emit_codex_task(t, out);
  }
};

struct SystemStatsC {
  using type = SystemStats;
  template <class Out>
  static void emit(const SystemStats& s, Out& out) {
    emit_system_stats(s, out);
  }
};

struct JsonMapC {
  using type = std::map<std::string, json::Json>;
  template <class Out>
  static void emit(const type& m, Out& out) {
    out.begin_object(m.size());
    for (const auto& [k, v] : m) {
      out.key(k);
      json::emit_json(v, out);
    }
    out.end_object();
  }
};

}  // namespace

}  // namespace bv

namespace bv::json {

template <>
struct RecordSpec<bv::SnapshotConnection> {
  using T = bv::SnapshotConnection;
  static constexpr std::string_view name = "SnapshotConnection";
  static constexpr auto fields =
      std::make_tuple(req("serverName", &T::serverName), req("lanUrls", &T::lanUrls),
                      req("pairedCount", &T::pairedCount), req("glassesOnline", &T::glassesOnline),
                      opt("relayUrl", &T::relayUrl).omitted_when_absent(), req("relayConnected", &T::relayConnected),
                      req("activeApp", &T::activeApp), req("activeAppDisplay", &T::activeAppDisplay));
};

template <>
struct RecordSpec<bv::SnapshotProfile> {
  using T = bv::SnapshotProfile;
  static constexpr std::string_view name = "SnapshotProfile";
  static constexpr auto fields = std::make_tuple(req("id", &T::id), req("name", &T::name));
};

template <>
struct RecordSpec<bv::CodexCounts> {
  using T = bv::CodexCounts;
  static constexpr std::string_view name = "CodexCounts";
  static constexpr auto fields = std::make_tuple(
      req("running", &T::running), req("waitingApproval", &T::waitingApproval), req("doneToday", &T::doneToday));
};

template <>
struct RecordSpec<bv::SnapshotCodex> {
  using T = bv::SnapshotCodex;
  static constexpr std::string_view name = "SnapshotCodex";
  static constexpr auto fields =
      std::make_tuple(req("available", &T::available), req("activeModel", &T::activeModel), req("summary", &T::summary),
                      req<ListC<bv::CodexTaskC>>("tasks", &T::tasks));
};

template <>
struct RecordSpec<bv::TopRail> {
  using T = bv::TopRail;
  static constexpr std::string_view name = "TopRail";
  static constexpr auto fields = std::make_tuple(req("timeText", &T::timeText), req("pendingTodos", &T::pendingTodos),
                                                 req("runningAgents", &T::runningAgents),
                                                 req("activeApp", &T::activeApp), req("statusText", &T::statusText));
};

template <>
struct RecordSpec<bv::DockSnapshot> {
  using T = bv::DockSnapshot;
  static constexpr std::string_view name = "DockSnapshot";
  static constexpr auto fields = std::make_tuple(
      req("version", &T::version), req("revision", &T::revision), req("updatedAt", &T::updatedAt),
      req("connection", &T::connection), req<bv::Stored<bv::LayoutConfig>>("layout", &T::layout),
      req<ListC<bv::Stored<bv::Screen>>>("screens", &T::screens), req("profile", &T::profile),
      req<ListC<bv::Stored<bv::TodoItem>>>("todos", &T::todos), req("codex", &T::codex),
      req<bv::Stored<bv::DeckState>>("deck", &T::deck), req("topRail", &T::topRail),
      req<bv::SystemStatsC>("system", &T::system), req<bv::JsonMapC>("customScreens", &T::customScreens),
      req<bv::Stored<bv::OverheadConfig>>("overhead", &T::overhead));
};

}  // namespace bv::json

namespace bv {

namespace {

std::string look_up_lan_address() {
  std::string ip = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
    int r = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    if (r == 0) {
      do r = ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
      while (r != 0 && errno == EINTR);
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (r == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != htonl(INADDR_ANY)) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
    }
    ::close(fd);
  }
  return ip;
}

}  // namespace

std::vector<std::string> local_lan_ip(std::uint16_t port) {
  // Every state answer and snapshot asks, and a socket per ask costs more
  // than the rest of the answer: each thread looks the address up again
  // once its last look-up is a second old.
  thread_local std::string ip;
  thread_local std::chrono::steady_clock::time_point looked_up{};
  const auto now = std::chrono::steady_clock::now();
  if (ip.empty() || now - looked_up >= std::chrono::seconds(1)) {
    ip = look_up_lan_address();
    looked_up = now;
  }
  return {"ws://" + ip + ":" + std::to_string(port) + "/ws/glasses"};
}

SnapshotLive snapshot_live(const LiveState& live) {
  SnapshotLive v;
  v.revision = live.revision;
  v.server_ts = live.server_ts;
  v.glasses_online = live.glasses_sessions_online.size() + live.relay_rooms_glasses_online.size();
  v.relay_connected = !live.relay_rooms_connected.empty();
  v.active_app = live.active_app;
  v.active_app_display = live.active_app_display;
  v.codex_active_model = live.codex_active_model;
  v.codex_tasks = live.codex_tasks;
  return v;
}

DockSnapshot build_dock_snapshot(const AppState& app, const LiveState& live) {
  return build_dock_snapshot(app, snapshot_live(live), local_lan_ip(app.config.port));
}

DockSnapshot build_dock_snapshot(const AppState& app, SnapshotLive live, std::vector<std::string> lan_urls) {
  // Only the parts the snapshot shows are copied out of the store.
  struct Board {
    LayoutConfig layout;
    std::vector<Screen> screens;
    DeckState deck;
    std::size_t devices = 0;
    OverheadConfig overhead;
    std::vector<TodoItem> todos;
  };
  Board state = app.store->read(
      [](const PersistentState& p) { return Board{p.layout, p.screens, p.deck, p.devices.size(), p.overhead, {}}; });
  DockSnapshot s;
  {
    std::lock_guard lock(app.app_icon_cache.mu);
    state.deck.iconVersion = app.app_icon_cache.value.version;
  }
  Result<std::vector<TodoItem>> todos = app.todos->list_todos();
  if (todos) {
    s.todos = std::move(todos).value();
  } else {
    log_line("读取待办失败：" + todos.error().chain());
    s.todos = app.store->read([](const PersistentState& p) { return p.todos; });
  }

  // One reading of the local time serves "done today" and the clock text.
  const std::int64_t now = app.clock.now_ms();
  std::time_t now_s = static_cast<std::time_t>(now / 1000);
  std::tm today{};
  localtime_r(&now_s, &today);

  CodexCounts counts;
  for (const CodexTask& t : live.codex_tasks) {
    if (t.status == CodexTaskStatus::running) ++counts.running;
    if (t.status == CodexTaskStatus::waiting_approval) ++counts.waitingApproval;
    if (t.status == CodexTaskStatus::done) {
      std::time_t at = static_cast<std::time_t>(t.updatedAt / 1000 - (t.updatedAt % 1000 < 0));
      std::tm day{};
      localtime_r(&at, &day);
      if (day.tm_year == today.tm_year && day.tm_yday == today.tm_yday) ++counts.doneToday;
    }
  }

  s.revision = live.revision;
  s.updatedAt = live.server_ts;
  SnapshotConnection& c = s.connection;
  c.serverName = app.config.host_name;
  c.lanUrls = std::move(lan_urls);
  c.pairedCount = state.devices;
  c.glassesOnline = live.glasses_online;
  c.relayUrl = app.config.relay_url;
  c.relayConnected = live.relay_connected;
  c.activeApp = live.active_app;
  c.activeAppDisplay = live.active_app_display;

  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &today);
  s.topRail.timeText = hhmm;
  for (const TodoItem& t : s.todos)
    if (!t.done) ++s.topRail.pendingTodos;
  s.topRail.runningAgents = counts.running;
  s.topRail.activeApp = live.active_app_display;

  s.codex.available = app.codex_available;
  s.codex.activeModel = live.codex_active_model;
  s.codex.summary = counts;
  s.codex.tasks = std::move(live.codex_tasks);
  {
    std::lock_guard lock(app.system_stats.mu);
    s.system = app.system_stats.value;
  }
  s.layout = state.layout;
  s.screens = std::move(state.screens);
  s.deck = std::move(state.deck);
  s.overhead = state.overhead;

  const std::set<std::string> ids = referenced_custom_screen_ids(s.screens);
  std::vector<ScreenPackage> packages;
  {
    std::lock_guard lock(app.custom_packs.mu);
    for (const std::string& id : ids)
      if (auto it = app.custom_packs.value.valid.find(id); it != app.custom_packs.value.valid.end())
        packages.push_back(it->second.package);
  }
  for (const ScreenPackage& p : packages) {
    json::Json data = json::Json::object();
    for (const DataSourceDecl& src : p.sources)
      json::append_member(data, src.name, build_live_data_json(app, p.id, src.name, src.kind, s));
    json::Json entry = json::Json::object();
    json::append_member(entry, "template", screens::screen_template_json(p));
    json::append_member(entry, "data", std::move(data));
    s.customScreens.emplace(p.id, std::move(entry));
  }
  return s;
}

std::string write_dock_snapshot(const DockSnapshot& snapshot) {
  std::string out;
  out.reserve(8192);
  json::TextOut sink(out, json::Style::Compact);
  json::emit_record(snapshot, sink);
  return out;
}

void broadcast_dock_snapshot(AppState& app, LiveState& live) {
  live.revision += 1;
  live.server_ts = app.clock.now_ms();
  app.events->send(ServerMessage::dock_snapshot(live.revision, write_dock_snapshot(build_dock_snapshot(app, live))));
}

DockSnapshot snapshot_locked(const AppState& app) {
  // The route probe needs no state: keep its system calls out of the lock.
  std::vector<std::string> lan = local_lan_ip(app.config.port);
  SnapshotLive live;
  {
    std::lock_guard lock(app.live.mu);
    live = snapshot_live(app.live.value);
  }
  return build_dock_snapshot(app, std::move(live), std::move(lan));
}

}  // namespace bv
