// The dock snapshot every client sees, and the one road by which a change
// reaches them: bump the revision, stamp the time, build, broadcast.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

struct SnapshotConnection {
  std::string serverName;
  std::vector<std::string> lanUrls;
  std::uint64_t pairedCount = 0;
  std::uint64_t glassesOnline = 0;
  std::optional<std::string> relayUrl;  // the key is left out when none
  bool relayConnected = false;
  std::string activeApp;
  std::string activeAppDisplay;
};

struct SnapshotProfile {
  std::string id = "default-work";
  std::string name = "默认工作舱";
};

struct CodexCounts {
  std::uint64_t running = 0;
  std::uint64_t waitingApproval = 0;
  std::uint64_t doneToday = 0;
};

struct SnapshotCodex {
  bool available = false;
  std::string activeModel;
  CodexCounts summary;
  std::vector<CodexTask> tasks;
};

struct TopRail {
  std::string timeText;
  std::uint64_t pendingTodos = 0;
  std::uint64_t runningAgents = 0;
  std::string activeApp;
  std::string statusText = "LAN · READY";
};

// The dock snapshot's fields, described once; snapshot.cpp gives their order
// on the wire. `Part<T>` is how a board part (what the store holds) is kept:
// the value itself in a DockSnapshot, its serialised text where the board's
// cached text goes out.
template <template <class> class Part>
struct DockSnapshotOf {
  std::uint32_t version = 1;
  std::uint64_t revision = 0;
  std::int64_t updatedAt = 0;
  SnapshotConnection connection;
  Part<LayoutConfig> layout;
  Part<std::vector<Screen>> screens;
  SnapshotProfile profile;
  Part<std::vector<TodoItem>> todos;
  SnapshotCodex codex;
  Part<DeckState> deck;
  TopRail topRail;
  SystemStats system;
  std::map<std::string, json::Json> customScreens;  // ascending byte order of ids
  Part<OverheadConfig> overhead;
};

template <class T>
using SnapshotValue = T;
struct DockSnapshot : DockSnapshotOf<SnapshotValue> {};

// What a snapshot shows of the live state: a small copy taken under the
// live-state lock, so the rest of the snapshot is built without holding it.
struct SnapshotLive {
  std::uint64_t revision = 0;
  std::int64_t server_ts = 0;
  std::uint64_t glasses_online = 0;
  bool relay_connected = false;
  std::string active_app;
  std::string active_app_display;
  std::string codex_active_model;
  std::vector<CodexTask> codex_tasks;
};
SnapshotLive snapshot_live(const LiveState& live);

// Builds the snapshot; the caller holds the live-state lock.
DockSnapshot build_dock_snapshot(const AppState& app, const LiveState& live);
// The same from a copy of the live fields and with the glasses addresses
// already looked up.
DockSnapshot build_dock_snapshot(const AppState& app, SnapshotLive live, std::vector<std::string> lan_urls);
// Compact JSON text, as in `dock.snapshot` and the state route.
std::string write_dock_snapshot(const DockSnapshot& snapshot);

// The snapshot as clients receive it: its revision and compact text.
struct SnapshotText {
  std::uint64_t revision = 0;
  std::string text;
};
// The current snapshot's text, the same as writing snapshot_locked(app). The
// board (what the store holds) is serialised once per saved state and icon
// version and reused; the live parts are written fresh each time.
SnapshotText current_snapshot_text(const AppState& app);
// The same text in parts, in order: the live text and the board's shared
// parts, so an answer can send the board without copying it.
struct SnapshotPieces {
  std::uint64_t revision = 0;
  std::vector<SharedBytes> parts;
};
SnapshotPieces current_snapshot_pieces(const AppState& app);

// Revision + 1, server time = now, build and send. The caller holds the
// live-state lock, so broadcasts never overlap and revisions never skip.
void broadcast_dock_snapshot(AppState& app, LiveState& live);

// The current view: the live fields copied under the live-state lock, the
// board read after it is released. Writers change the board before they
// raise the revision, so the revision shown is never newer than the board.
DockSnapshot snapshot_locked(const AppState& app);

// "ws://{ip}:{port}/ws/glasses" with the address of the interface that the
// default route leaves by; 127.0.0.1 when there is none. Opens a socket:
// never under the live-state lock.
std::vector<std::string> local_lan_ip(std::uint16_t port);

// Looks the LAN address up again (the route probe, or the configured stand-in)
// and keeps it for the snapshots. Never under the live-state lock.
void refresh_lan_address(AppState& app);
// The glasses address of the kept LAN address, as in local_lan_ip; no system
// call, so snapshots built under the live-state lock use it.
std::vector<std::string> kept_lan_urls(const AppState& app);

}  // namespace bv
