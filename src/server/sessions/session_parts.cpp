/*
 * Feeds a session with its peer's frames and carries out a paired peer's commands.
 * run_paired_command starts a deck action as a task of its own, answers an icons request directly
 * and hands the rest to the blocking pool. A deck result returns later through the session's
 * action queue, in a place reserved before the task began.
 */
#include "server/sessions/session_parts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

#include "runtime/log.hpp"
#include "server/sessions/client_dispatch.hpp"
#include "server/state/views.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace asio = boost::asio;

// Runs detached, so an exception has no caller to reach: it is logged, and the peer gets no deck
// result.
asio::awaitable<void> run_deck_action(std::string slot_id,
                                      std::function<asio::awaitable<DeckInvokeResult>(std::string)> run,
                                      Channel<ServerMessage>::Permit place) {
  try {
    DeckInvokeResult r = co_await run(slot_id);
    (void)place.send(ServerMessage::deck_result(slot_id, r.ok, r.message, r.activeApp));
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 任务失败（deck.invoke）：") + e.what());
  }
}

// Nothing is ever sent on `done`; its destruction is what wakes the teardown waiting in run_core.
asio::awaitable<void> pump_frames(std::shared_ptr<WebSocketPeer> peer, Channel<WsFrame> frames,
                                  OneShotSender<Unit> done) {
  try {
    for (;;) {
      WsFrame f = co_await peer->receive();
      // Read before f is moved away. The End frame is passed on too, so the loop meets it after
      // the frames that came earlier.
      const bool end = f.kind == WsFrame::Kind::End;
      if (!co_await frames.send(std::move(f)) || end) break;
    }
  } catch (const std::exception&) {
  }
  (void)done;
}

ServerMessage session_toast(std::string level, std::string text) {
  return ServerMessage::dock_toast(Toast{std::move(level), std::move(text), kSessionToastMs});
}

asio::awaitable<std::optional<ServerMessage>> run_paired_command(AppState& app, const SessionServices& svc,
                                                                 Channel<ServerMessage>& actions, ClientMessage msg) {
  using M = ClientMessage;
  if (auto* m = std::get_if<M::DeckInvoke>(&msg.value)) {
    // Reserving first means an action whose result would have no room is never started.
    std::optional<Channel<ServerMessage>::Permit> place = actions.try_reserve();
    if (!place) co_return session_toast("warn", "动作队列已满");
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_deck_action(std::move(m->slotId), svc.run_deck_slot, std::move(*place)), asio::detached);
    co_return std::nullopt;
  }
  if (std::holds_alternative<M::IconsRequest>(msg.value)) co_return ServerMessage::icons_app(build_icons_message(app));
  // The job borrows msg from this coroutine's frame, so its run is awaited here, not detached.
  auto job = [&] { return handle_client_message(app, std::move(msg)); };
  ApiResult<Unit> done = co_await svc.blocking->run(std::move(job));
  if (!done) co_return session_toast("error", done.error().message);
  co_return std::nullopt;
}

}  // namespace bv
