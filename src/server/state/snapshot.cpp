#include "server/state/snapshot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <type_traits>

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/broadcast.hpp"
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

// A value serialised beforehand (compact), written as it stands.
struct RawC {
  using type = std::string_view;
  template <class Out>
  static void emit(std::string_view text, Out& out) {
    out.raw(text);
  }
};

// The snapshot as it goes out: the board parts as serialised text, the live
// parts as values.
template <class T>
using BoardPartText = std::string_view;
using WireSnapshot = DockSnapshotOf<BoardPartText>;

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

// Both forms of the snapshot: a board part is written by its record codec,
// or as the text it was serialised to beforehand.
template <template <class> class Part>
struct RecordSpec<bv::DockSnapshotOf<Part>> {
  using T = bv::DockSnapshotOf<Part>;
  template <class C>
  using Board = std::conditional_t<std::is_same_v<Part<int>, std::string_view>, bv::RawC, C>;
  static constexpr std::string_view name = "DockSnapshot";
  static constexpr auto fields = std::make_tuple(
      req("version", &T::version), req("revision", &T::revision), req("updatedAt", &T::updatedAt),
      req("connection", &T::connection), req<Board<bv::Stored<bv::LayoutConfig>>>("layout", &T::layout),
      req<Board<ListC<bv::Stored<bv::Screen>>>>("screens", &T::screens), req("profile", &T::profile),
      req<Board<ListC<bv::Stored<bv::TodoItem>>>>("todos", &T::todos), req("codex", &T::codex),
      req<Board<bv::Stored<bv::DeckState>>>("deck", &T::deck), req("topRail", &T::topRail),
      req<bv::SystemStatsC>("system", &T::system), req<bv::JsonMapC>("customScreens", &T::customScreens),
      req<Board<bv::Stored<bv::OverheadConfig>>>("overhead", &T::overhead));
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

std::vector<std::string> lan_urls_of(const std::string& ip, std::uint16_t port) {
  return {"ws://" + ip + ":" + std::to_string(port) + "/ws/glasses"};
}

}  // namespace

std::vector<std::string> local_lan_ip(std::uint16_t port) {
  // A socket per ask costs more than the rest of an answer: each thread
  // looks the address up again once its last look-up is a second old.
  thread_local std::string ip;
  thread_local std::chrono::steady_clock::time_point looked_up{};
  const auto now = std::chrono::steady_clock::now();
  if (ip.empty() || now - looked_up >= std::chrono::seconds(1)) {
    ip = look_up_lan_address();
    looked_up = now;
  }
  return lan_urls_of(ip, port);
}

void refresh_lan_address(AppState& app) {
  std::string ip = app.config.lan_address_probe ? app.config.lan_address_probe() : look_up_lan_address();
  std::lock_guard lock(app.lan_address.mu);
  app.lan_address.value = std::move(ip);
}

std::vector<std::string> kept_lan_urls(const AppState& app) {
  std::lock_guard lock(app.lan_address.mu);
  return lan_urls_of(app.lan_address.value, app.config.port);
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

namespace {

// The parts of the snapshot that come from the store, copied in one reading.
struct Board {
  std::uint64_t generation = 0;
  LayoutConfig layout;
  std::vector<Screen> screens;
  DeckState deck;
  std::size_t devices = 0;
  OverheadConfig overhead;
  std::vector<TodoItem> todos;
};

Board board_of(const PersistentState& p, std::uint64_t generation) {
  return Board{generation, p.layout, p.screens, p.deck, p.devices.size(), p.overhead, p.todos};
}

std::string icon_version(const AppState& app) {
  std::lock_guard lock(app.app_icon_cache.mu);
  return app.app_icon_cache.value.version;
}

std::uint64_t pending_count(const std::vector<TodoItem>& todos) {
  std::uint64_t n = 0;
  for (const TodoItem& t : todos)
    if (!t.done) ++n;
  return n;
}

// Everything of the snapshot that is not the board, read fresh every time,
// into either form of it.
template <class S>
void put_live_parts(S& s, const AppState& app, SnapshotLive live, std::vector<std::string> lan_urls,
                    std::uint64_t paired, std::uint64_t pending) {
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
  c.pairedCount = paired;
  c.glassesOnline = live.glasses_online;
  c.relayUrl = app.config.relay_url;
  c.relayConnected = live.relay_connected;
  c.activeApp = live.active_app;
  c.activeAppDisplay = live.active_app_display;

  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &today);
  s.topRail.timeText = hhmm;
  s.topRail.pendingTodos = pending;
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
}

// The custom screens the layout shows: template and live data of each.
// `s` gives the data sources their system, to-do and Codex parts.
std::map<std::string, json::Json> custom_screens_part(const AppState& app, const std::set<std::string>& ids,
                                                      const DockSnapshot& s) {
  std::map<std::string, json::Json> out;
  if (ids.empty()) return out;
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
    out.emplace(p.id, std::move(entry));
  }
  return out;
}

template <class Codec, class T>
std::string compact(const T& value) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  Codec::emit(value, sink);
  return out;
}

// The board's parts of the snapshot, each as compact text.
struct BoardParts {
  std::string layout, screens, todos, deck, overhead;
};

BoardParts serialise_parts(const LayoutConfig& layout, const std::vector<Screen>& screens,
                           const std::vector<TodoItem>& todos, const DeckState& deck, const OverheadConfig& overhead) {
  return BoardParts{compact<Stored<LayoutConfig>>(layout), compact<json::ListC<Stored<Screen>>>(screens),
                    compact<json::ListC<Stored<TodoItem>>>(todos), compact<Stored<DeckState>>(deck),
                    compact<Stored<OverheadConfig>>(overhead)};
}

void put_parts(WireSnapshot& w, const BoardParts& p) {
  w.layout = p.layout;
  w.screens = p.screens;
  w.todos = p.todos;
  w.deck = p.deck;
  w.overhead = p.overhead;
}

}  // namespace

// The board serialised once for a stored state and icon version.
struct BoardText {
  std::uint64_t generation = 0;
  std::string icon_version;
  BoardParts parts;
  std::uint64_t paired = 0;
  std::uint64_t pending = 0;
  std::set<std::string> custom_ids;
  // Kept only when custom screens are shown: their to-do sources read it.
  std::vector<TodoItem> todo_items;
};

namespace {

std::shared_ptr<const BoardText> serialise_board(Board b, const std::string& icons) {
  auto t = std::make_shared<BoardText>();
  t->generation = b.generation;
  t->icon_version = icons;
  b.deck.iconVersion = icons;
  t->parts = serialise_parts(b.layout, b.screens, b.todos, b.deck, b.overhead);
  t->paired = b.devices;
  t->pending = pending_count(b.todos);
  t->custom_ids = referenced_custom_screen_ids(b.screens);
  if (!t->custom_ids.empty()) t->todo_items = std::move(b.todos);
  return t;
}

// The board of the installed state: the cached text while it is current,
// else serialised anew (outside every lock but the store's short read).
std::shared_ptr<const BoardText> current_board(const AppState& app) {
  const std::string icons = icon_version(app);
  std::shared_ptr<const BoardText> cached;
  {
    std::lock_guard lock(app.board_text.mu);
    cached = app.board_text.value;
  }
  std::optional<Board> fresh = app.store->read_at([&](const PersistentState& p, std::uint64_t gen) {
    std::optional<Board> out;
    if (!cached || cached->generation != gen || cached->icon_version != icons) out = board_of(p, gen);
    return out;
  });
  if (!fresh) return cached;
  std::shared_ptr<const BoardText> made = serialise_board(std::move(*fresh), icons);
  std::lock_guard lock(app.board_text.mu);
  // Threads racing here keep the newest stored state.
  const auto& held = app.board_text.value;
  if (!held || held->generation < made->generation ||
      (held->generation == made->generation && held->icon_version != made->icon_version))
    app.board_text.value = made;
  return made;
}

SnapshotPieces snapshot_pieces(const AppState& app, SnapshotLive live, std::vector<std::string> lan_urls) {
  // The live fields were copied first: the board read now is at least as
  // new as the revision they carry.
  std::shared_ptr<const BoardText> board = current_board(app);
  WireSnapshot w;
  put_live_parts(w, app, std::move(live), std::move(lan_urls), board->paired, board->pending);
  if (!board->custom_ids.empty()) {
    DockSnapshot sources;
    sources.todos = board->todo_items;
    sources.codex = w.codex;
    sources.system = w.system;
    w.customScreens = custom_screens_part(app, board->custom_ids, sources);
  }
  put_parts(w, board->parts);

  // The live text with a note of where each board part goes; the parts are
  // sent from the board itself.
  auto text = std::make_shared<std::string>();
  text->reserve(4096);
  std::vector<std::pair<std::size_t, std::string_view>> cuts;
  {
    json::TextOut sink(*text, json::Style::Compact);
    sink.defer_raw(&cuts);
    json::emit_record(w, sink);
  }
  SnapshotPieces out;
  out.revision = w.revision;
  const std::string_view all = *text;
  std::shared_ptr<const void> live_owner = text;
  std::shared_ptr<const void> board_owner = board;
  std::size_t from = 0;
  for (const auto& [at, fragment] : cuts) {
    out.parts.push_back({live_owner, all.substr(from, at - from)});
    out.parts.push_back({board_owner, fragment});
    from = at;
  }
  out.parts.push_back({live_owner, all.substr(from)});
  return out;
}

std::string joined(const SnapshotPieces& p) {
  std::size_t n = 0;
  for (const SharedBytes& b : p.parts) n += b.bytes.size();
  std::string out;
  out.reserve(n);
  for (const SharedBytes& b : p.parts) out.append(b.bytes);
  return out;
}

SnapshotLive live_copy(const AppState& app) {
  std::lock_guard lock(app.live.mu);
  return snapshot_live(app.live.value);
}

}  // namespace

DockSnapshot build_dock_snapshot(const AppState& app, const LiveState& live) {
  return build_dock_snapshot(app, snapshot_live(live), kept_lan_urls(app));
}

DockSnapshot build_dock_snapshot(const AppState& app, SnapshotLive live, std::vector<std::string> lan_urls) {
  const std::string icons = icon_version(app);
  Board board = app.store->read_at(board_of);
  board.deck.iconVersion = icons;
  DockSnapshot s;
  put_live_parts(s, app, std::move(live), std::move(lan_urls), board.devices, pending_count(board.todos));
  s.layout = std::move(board.layout);
  s.screens = std::move(board.screens);
  s.todos = std::move(board.todos);
  s.deck = std::move(board.deck);
  s.overhead = std::move(board.overhead);
  s.customScreens = custom_screens_part(app, referenced_custom_screen_ids(s.screens), s);
  return s;
}

std::string write_dock_snapshot(const DockSnapshot& s) {
  std::string out;
  out.reserve(8192);
  json::TextOut sink(out, json::Style::Compact);
  json::emit_record(static_cast<const DockSnapshotOf<SnapshotValue>&>(s), sink);
  return out;
}

SnapshotPieces current_snapshot_pieces(const AppState& app) {
  std::vector<std::string> lan = kept_lan_urls(app);
  SnapshotLive live = live_copy(app);
  return snapshot_pieces(app, std::move(live), std::move(lan));
}

SnapshotText current_snapshot_text(const AppState& app) {
  SnapshotPieces p = current_snapshot_pieces(app);
  return SnapshotText{p.revision, joined(p)};
}

void broadcast_dock_snapshot(AppState& app, LiveState& live) {
  live.revision += 1;
  live.server_ts = app.clock.now_ms();
  // Nobody to tell: a session that subscribes later starts from a snapshot
  // of its own, read after this revision was raised.
  if (app.events->receiver_count() == 0) return;
  SnapshotPieces p = snapshot_pieces(app, snapshot_live(live), kept_lan_urls(app));
  app.events->send(ServerMessage::dock_snapshot(p.revision, joined(p)));
}

DockSnapshot snapshot_locked(const AppState& app) {
  std::vector<std::string> lan = kept_lan_urls(app);
  SnapshotLive live = live_copy(app);
  return build_dock_snapshot(app, std::move(live), std::move(lan));
}

}  // namespace bv
