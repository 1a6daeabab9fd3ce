// A pairing code waiting to be used, and the glasses session that asked for
// it, if one did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/channel.hpp"
#include "server/state/live_state.hpp"
#include "server/state/messages.hpp"

namespace bv {

// A glasses session waiting for its code to be confirmed on the desktop.
struct WaitingSession {
  std::string device_name;
  // The session's outbox: closed once the session has ended.
  Channel<ServerMessage> outbox;
  SessionId session_id;
};

struct PendingPairing {
  std::optional<WaitingSession> waiting;
  std::int64_t expires_steady_ms = 0;  // monotonic; the code counts before this instant
};

}  // namespace bv
