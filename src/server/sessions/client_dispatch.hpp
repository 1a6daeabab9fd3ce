// Carries out the commands a paired client sends to change the dock. Shared
// by the local sessions and the relay session; it never writes to a socket.
#pragma once

#include "runtime/result.hpp"
#include "server/sessions/client_message.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// Success needs no answer: the change is published. An error goes back to
// the sender alone. The messages the sessions answer themselves (hello,
// pairing, ping, deck.invoke, icons.request) are 400 "不支持的操作" here.
// Blocking (saves): run it on the blocking pool.
ApiResult<Unit> handle_client_message(AppState& app, ClientMessage message);

}  // namespace bv
