// What the server knows but does not persist: revision and server time,
// pairing codes, sessions online, relay presence, the active application and
// the Codex tasks. Guarded by the live-state lock, always the outermost lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/result.hpp"
#include "server/state/codex_task.hpp"

namespace bv {

// Defined where they are used (pending_pairing.hpp, runtime/oneshot.hpp), so
// that this header carries no Asio.
struct PendingPairing;
template <class T>
class OneShotSender;

// Identity of one glasses session: two 64-bit words compared whole.
struct SessionId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  auto operator<=>(const SessionId&) const = default;
};

// Failed joins against the panel's codes, kept to stop guessing: per peer
// address within a sliding minute, and in total since the panel's last code.
struct PairJoinFailures {
  std::map<std::string, std::vector<std::int64_t>> by_peer;  // steady ms of each failure
  std::uint32_t since_panel_code = 0;
};

struct LiveState {
  std::string active_app;
  std::string active_app_display;
  std::string codex_active_model;
  std::vector<CodexTask> codex_tasks;
  std::unordered_map<std::string, OneShotSender<Unit>> codex_cancel_senders;
  std::unordered_map<std::string, PendingPairing> pending_pairings;
  PairJoinFailures pair_join_failures;
  std::set<SessionId> glasses_sessions_online;
  // Live relay sessions per room. A room counts while its count is above 0,
  // so a replaced link's late cleanup cannot clear its successor's mark.
  std::map<std::string, std::size_t> relay_rooms_connected;
  std::map<std::string, std::size_t> relay_rooms_glasses_online;
  std::uint64_t revision = 1;
  std::int64_t server_ts = 0;
};

}  // namespace bv
