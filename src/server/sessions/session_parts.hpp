// What every client session uses: the fair turn over its sources, the frame
// reader that feeds its loop, its toasts, and the handling of a paired
// peer's commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "net/websocket.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "server/desktop/deck_desktop.hpp"
#include "server/sessions/client_message.hpp"
#include "server/sessions/glasses_session.hpp"
#include "server/state/messages.hpp"

namespace bv {

enum class SessionStep { Idle, Handled, End };

// One turn over `sources` sources, starting from a random one so that none
// starves: polls them in order until one had work. `poll(i)` returns an
// awaitable SessionStep; Idle from the turn means none had.
template <class Poll>
boost::asio::awaitable<SessionStep> poll_sources_fairly(std::minstd_rand& rng, unsigned sources, Poll poll) {
  const unsigned first = static_cast<unsigned>(rng() % sources);
  SessionStep step = SessionStep::Idle;
  for (unsigned k = 0; k < sources && step == SessionStep::Idle; ++k) step = co_await poll((first + k) % sources);
  co_return step;
}

// Reads frames into `frames` one at a time, so a fast peer cannot fill
// memory while the session is busy. `done` is dropped when it ends.
boost::asio::awaitable<void> pump_frames(std::shared_ptr<WebSocketPeer> peer, Channel<WsFrame> frames,
                                         OneShotSender<Unit> done);

// One deck.invoke: its result takes the place reserved for it, or is
// dropped when the session is gone.
boost::asio::awaitable<void> run_deck_action(std::string slot_id,
                                             std::function<boost::asio::awaitable<DeckInvokeResult>(std::string)> run,
                                             Channel<ServerMessage>::Permit place);

// A toast for the session's own peer, shown for the session toast time.
ServerMessage session_toast(std::string level, std::string text);

// A command of a paired peer: a deck.invoke is queued (its result comes back
// through `actions`, or a toast when the queue is full), an icons.request is
// answered, anything else is carried out by the dispatcher on the blocking
// pool. Returns the message to send back to the peer, if any.
boost::asio::awaitable<std::optional<ServerMessage>> run_paired_command(AppState& app, const SessionServices& svc,
                                                                        Channel<ServerMessage>& actions,
                                                                        ClientMessage msg);

}  // namespace bv
