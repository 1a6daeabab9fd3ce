// What a session needs besides its socket, and which peers count as this
// machine's panel: the router's write guard and both socket endpoints ask
// the same questions here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_types.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/desktop/deck_desktop.hpp"
#include "server/sessions/unpaired_slots.hpp"
#include "server/state/app_state.hpp"

namespace bv {

struct SessionServices {
  std::shared_ptr<AppState> app;
  std::shared_ptr<BlockingPool> blocking;
  // Carries out one deck slot: invoke_deck_slot, unless a test puts
  // something else here.
  std::function<boost::asio::awaitable<DeckInvokeResult>(std::string slot_id)> run_deck_slot;
  // The places of unpaired glasses sessions, after the app's limits.
  std::shared_ptr<UnpairedSlots> unpaired;
};

SessionServices session_services(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking);

// 127.0.0.0/8 or exactly ::1.
bool is_local_peer(const std::optional<PeerAddress>& peer);
// The panel's own origin: http://127.0.0.1:{port} or http://localhost:{port}.
bool is_panel_origin(std::string_view origin, std::uint16_t port);
// A loopback peer with at most one Origin, and that one (if any) the panel's:
// a browser page on this machine is a loopback peer too.
bool is_panel_peer(const Request& head, std::uint16_t port);
// The 403 message for a request or upgrade that does not come from the panel.
inline constexpr char kPanelOnlyMessage[] = "请在运行 Brimvale 的电脑上操作";

}  // namespace bv
