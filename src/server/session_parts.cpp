#include "server/session_parts.hpp"

#include <exception>

#include "server/api_error.hpp"

namespace bv {

namespace asio = boost::asio;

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

asio::awaitable<void> pump_frames(std::shared_ptr<WebSocketPeer> peer, Channel<WsFrame> frames,
                                  OneShotSender<Unit> done) {
  try {
    for (;;) {
      WsFrame f = co_await peer->receive();
      const bool end = f.kind == WsFrame::Kind::End;
      if (!co_await frames.send(std::move(f)) || end) break;
    }
  } catch (const std::exception&) {
  }
  (void)done;
}

}  // namespace bv
