// What every client session uses: the frame reader that feeds a session's
// loop, and the task that carries out one deck.invoke.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "deck_desktop.hpp"
#include "net/websocket.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "server/messages.hpp"

namespace bv {

// Reads frames into `frames` one at a time, so a fast peer cannot fill
// memory while the session is busy. `done` is dropped when it ends.
boost::asio::awaitable<void> pump_frames(std::shared_ptr<WebSocketPeer> peer, Channel<WsFrame> frames,
                                         OneShotSender<Unit> done);

// One deck.invoke: its result takes the place reserved for it, or is
// dropped when the session is gone.
boost::asio::awaitable<void> run_deck_action(std::string slot_id,
                                             std::function<boost::asio::awaitable<DeckInvokeResult>(std::string)> run,
                                             Channel<ServerMessage>::Permit place);

}  // namespace bv
