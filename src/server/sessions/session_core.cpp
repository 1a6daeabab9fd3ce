/*
 * Runs one client connection from subscription to teardown. A detached reader moves socket frames
 * into a one-place queue, and the loop takes work from four sources: the policy's own, results of
 * queued actions, broadcasts and frames. A turn handles at most one item, and the loop parks only
 * after a turn that found all four idle. Broadcasts, action results and snapshots leave through
 * send, while last_revision_ decides which broadcast snapshots are still news to the peer.
 */
#include "server/sessions/session_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

namespace asio = boost::asio;
using Step = SessionStep;

SessionCore::SessionCore(std::shared_ptr<WebSocketPeer> peer, SessionServices services, std::uint_fast32_t seed)
    : peer_(std::move(peer)), svc_(std::move(services)), app_(*svc_.app), rng_(seed) {}

asio::awaitable<bool> SessionCore::run_core() {
  // Subscribed before start() runs, so events published meanwhile wait in rx_ for the loop.
  rx_.emplace(app_.events->subscribe());
  auto [done_tx, done_rx] = make_oneshot<Unit>();
  asio::co_spawn(co_await asio::this_coro::executor, pump_frames(peer_, frames_, std::move(done_tx)), asio::detached);
  try {
    if (co_await start()) co_await loop();
  } catch (const boost::system::system_error&) {
    // Cancelled: the server or the link is going away.
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 任务失败（会话）：") + e.what());
  }
  // Read before the reset below, which clears it.
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // Whatever is queued or still to come is dropped; the reader ends once the
  // connection is gone.
  on_end();
  actions_.close();
  // The reader can be parked on a full frames_, which close ends, or in receive, which the abort
  // ends.
  frames_.close();
  rx_.reset();
  peer_->abort();
  // In a cancelled state the next co_await would throw, and the wait for the reader would be
  // skipped.
  co_await asio::this_coro::reset_cancellation_state();
  co_await done_rx.wait();
  co_return cancelled;
}

asio::awaitable<void> SessionCore::loop() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // A start at 2 polls 2, 3, 0, 1 and stops at the first source that is not Idle.
    const Step step = co_await poll_sources_fairly(rng_, 4, [this](unsigned i) { return poll(i); });
    if (step == Step::End) co_return;
    if (step != Step::Idle) continue;
    if (std::optional<ReadySource> own = own_ready_source()) {
      const std::array<ReadySource, 4> sources{std::move(*own), actions_.ready_source(), rx_->ready_source(),
                                               frames_.ready_source()};
      co_await wait_any_ready(sources);
    } else {
      // The first wait to finish cancels the others. No item is taken here; the next turn polls
      // for it.
      co_await (wait_own() || actions_.wait_ready() || rx_->wait_ready() || frames_.wait_ready());
    }
  }
}

asio::awaitable<Step> SessionCore::poll(unsigned source) {
  switch (source) {
    case 0: co_return co_await poll_own();
    case 1:
      if (auto m = actions_.try_recv()) {
        // The result has already left the queue, so it is lost even if delivery is allowed later.
        if (!delivers_actions()) co_return Step::Handled;
        co_return co_await reply(*m);
      }
      co_return Step::Idle;
    case 2: {
      Received<ServerMessage> r = rx_->try_recv();
      if (r.kind == Received<ServerMessage>::Kind::Empty) co_return Step::Idle;
      co_return co_await on_event(std::move(r));
    }
    default:
      if (auto f = frames_.try_recv()) co_return co_await on_frame(std::move(*f));
      co_return Step::Idle;
  }
}

asio::awaitable<Step> SessionCore::on_event(Received<ServerMessage> r) {
  using K = Received<ServerMessage>::Kind;
  if (r.kind == K::Closed) co_return Step::End;
  // Events are used up here without moving last_revision_, and a lag brings no snapshot.
  if (!listening()) co_return Step::Handled;
  // The lost events are not replayed; the board catches up at once.
  if (r.kind == K::Lagged) co_return co_await send_snapshot() ? Step::Handled : Step::End;
  const ServerMessage& m = *r.value;
  // A snapshot no newer than the last one sent is stale.
  if (auto rev = m.revision()) {
    // After revision 7 went out, a queued 6 or 7 is dropped and 8 is sent. Messages without a
    // revision skip this check.
    if (*rev <= last_revision_) co_return Step::Handled;
    last_revision_ = *rev;
  }
  co_return co_await reply(m);
}

asio::awaitable<bool> SessionCore::send(const ServerMessage& m) {
  const std::shared_ptr<const std::string>& text = m.shared_text();
  // No text counts as a failed send, which reply turns into End.
  if (!text) co_return false;
  co_return co_await peer_->send_text(text);
}

asio::awaitable<Step> SessionCore::reply(const ServerMessage& m) {
  co_return co_await send(m) ? Step::Handled : Step::End;
}

asio::awaitable<bool> SessionCore::send_snapshot() {
  SnapshotText snap = current_snapshot_text(app_);
  // Set before the send, so older events still queued in rx_ are skipped afterwards.
  last_revision_ = snap.revision;
  co_return co_await send(ServerMessage::dock_snapshot(snap.revision, std::move(snap.text)));
}

}  // namespace bv
