#include "relay/link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "relay/client.hpp"
#include "relay/session.hpp"
#include "relay/url.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace bv {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_link(std::shared_ptr<AppState> state, const RelayBinding& binding, TaskHandle& replaces) {
  const RelayTimings timings = state->config.relay_timings;
  const std::string room_url = relay_room_url(relay_ws_base_url(binding.url), binding.roomId, binding.token);
  std::shared_ptr<BlockingPool> blocking;
  {
    std::lock_guard lock(state->relay_links.mu);
    blocking = state->relay_links.blocking;
  }
  const SessionServices services = session_services(state, blocking);
  auto hand_over = [&replaces] { replaces.abort(); };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds delay = timings.first_delay;
  for (;;) {
    Result<std::shared_ptr<RelayPeer>, RelayConnectError> peer =
        co_await connect_relay_room(room_url, timings.connect_deadline);
    // An abort during the attempt ends the link without a line.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (peer) {
      delay = timings.first_delay;
      co_await relay_session(std::move(*peer), services, binding, timings.keep_alive, hand_over);
    } else {
      hand_over();
      if (peer.error().kind == RelayConnectError::Kind::HttpStatus && peer.error().status == 403) {
        log_line("Brimvale Relay 房间 " + binding.roomId + " 凭据被拒绝 (403)，停止重连");
        co_return;
      }
      log_line("Brimvale Relay 连接失败 (" + binding.roomId + "): " + peer.error().describe());
    }
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = std::min(delay * 2, timings.max_delay);
  }
}

}  // namespace

asio::awaitable<void> relay_connect_loop(std::shared_ptr<AppState> state, RelayBinding binding, TaskHandle replaces) {
  std::exception_ptr failure;
  try {
    co_await run_link(state, binding, replaces);
  } catch (...) {
    failure = std::current_exception();
  }
  // Never leave the earlier link running behind this one.
  replaces.abort();
  co_await asio::this_coro::reset_cancellation_state();
  co_await replaces.join();
  if (failure) std::rethrow_exception(failure);
}

void spawn_relay_link(AppState& state, RelayBinding binding) {
  RelayLinkTable& links = state.relay_links;
  std::lock_guard lock(links.mu);
  if (!links.executor) return;
  TaskHandle& slot = links.tasks[binding.roomId];
  // The new link aborts the earlier one once it holds the room's mark.
  TaskHandle earlier = slot;
  slot = spawn_task(*links.executor, relay_connect_loop(state.shared_from_this(), std::move(binding), earlier),
                    "relay_link");
}

void start_relay_links(const std::shared_ptr<AppState>& state, asio::any_io_executor ex,
                       std::shared_ptr<BlockingPool> blocking) {
  {
    std::lock_guard lock(state->relay_links.mu);
    state->relay_links.executor = std::make_shared<const asio::any_io_executor>(std::move(ex));
    state->relay_links.blocking = std::move(blocking);
  }
  const PersistentState stored = state->store->snapshot_state();
  for (const PairedDevice& d : stored.devices)
    if (d.relay) spawn_relay_link(*state, *d.relay);
}

asio::awaitable<void> stop_relay_links(AppState& state) {
  std::map<std::string, TaskHandle> tasks;
  {
    std::lock_guard lock(state.relay_links.mu);
    tasks.swap(state.relay_links.tasks);
    state.relay_links.executor.reset();
  }
  for (auto& [room, task] : tasks) task.abort();
  for (auto& [room, task] : tasks) co_await task.join();
}

}  // namespace bv
