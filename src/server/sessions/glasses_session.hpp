// The one client session behind both WebSocket endpoints: the glasses socket
// (pairing, commands, broadcasts once paired) and, with the panel flag set,
// the panel's live-update socket (broadcasts only, reads nothing).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http_server.hpp"
#include "net/http_types.hpp"
#include "net/websocket.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/sessions/session_services.hpp"
#include "server/sessions/unpaired_slots.hpp"
#include "server/state/app_state.hpp"

namespace bv {

inline constexpr std::uint64_t kSessionToastMs = 2400;
inline constexpr std::size_t kActionQueuePlaces = 16;
// Failed joins after which a session is closed (1008).
inline constexpr unsigned kPairJoinFailuresPerSession = 5;
// The largest message a session takes before it pairs, and once paired (or
// on the panel socket); a larger one closes it with 1009.
inline constexpr std::size_t kUnpairedMessageLimit = 64 * 1024;
inline constexpr std::size_t kPairedMessageLimit = 1024 * 1024;

// Fixed by the endpoint that accepted the connection.
struct SessionStart {
  bool panel = false;
  bool paired = false;
  // A loopback peer that is not a page of a foreign origin: only such a
  // peer may pair as the desktop simulator without a token.
  bool local = false;
  // The peer's address, for the limit on failed joins.
  std::string peer_ip;
  // Held while the session is unpaired.
  std::shared_ptr<UnpairedSlot> unpaired_slot;
};

// Runs one session until the peer leaves, a send fails or the broadcast
// channel closes. Runs on the connection's executor.
boost::asio::awaitable<void> ws_glasses_session(std::shared_ptr<WebSocketPeer> peer, SessionServices services,
                                                SessionStart start);

// The endpoints. The glasses socket accepts every peer (an unknown token
// only starts the session unpaired, within the unpaired limits: 503 beyond
// them); 400 when `token` is given twice. The panel socket accepts loopback
// peers without a foreign Origin (403 otherwise). Both refuse a request with
// more than one Origin (403).
UpgradeAnswer ws_glasses_handler(const SessionServices& services, const Request& head);
UpgradeAnswer ws_ui_handler(const SessionServices& services, const Request& head);
// A plain request to either endpoint: 426, no session.
Response ws_upgrade_required(AppState& app, Request& request);

// The `token` of a glasses socket query (form decoding); an error when it is
// given twice.
Result<std::optional<std::string>> read_glasses_query(std::string_view query);

// A random UUID v4 as a session identity.
SessionId new_session_id();
// What a session leaves behind: its pending codes, its place in the online set
// (publishing when it held one).
void release_session(AppState& app, SessionId session);

}  // namespace bv
